#include "bridge/transport/SocketPhase.hpp"

#include <optional>

#include "bridge/transport/PhaseTable.hpp"

namespace orlix::bridge {

namespace {

using Phase = SocketPhase;
using Event = SocketEvent;
using Action = SocketAction;
using End = SocketEnd;
using Step = std::optional<SocketTransition>;

// The connection broke, or the server tears it down: the session waits for its page.
constexpr SocketTransition kBroken{Phase::Closed, Action::TearDown, End::Broken};
// The server closes a socket whose frame is in flight: a close frame would wait behind a write
// that may never finish, so it is torn down, and the page's session ends as with a close.
constexpr SocketTransition kCutOff{Phase::Closed, Action::TearDown, End::Orderly};

constexpr SocketTransition stay(Phase phase) {
    return {phase, Action::None};
}

Step fromUpgrading(Event event) {
    switch (event) {
        case Event::Upgraded:
            return SocketTransition{Phase::Open, Action::StartReading};
        case Event::UpgradeFailed:
        case Event::Aborted:
        // The upgrade's answer may be on the wire: no close frame can follow it yet.
        case Event::ServerStops:
        case Event::GraceOver:
            return kBroken;
        default:
            // Nothing is read, written or closed, and no session is attached, before the
            // upgrade's answer is out.
            return std::nullopt;
    }
}

// What every Open and Draining phase does alike: the closes the server asks for (a close frame,
// unless one is in flight), and a broken connection. `writing`: a frame is in flight.
Step endOfLiveSocket(Event event, bool writing) {
    switch (event) {
        case Event::IdleTimeout:
        case Event::SessionEnded:
        case Event::Refused:
            return writing ? kCutOff
                           : SocketTransition{Phase::Closing, Action::ClosePolicy, End::Orderly};
        case Event::FrameTooLarge:
            return writing ? kCutOff
                           : SocketTransition{Phase::Closing, Action::CloseTooBig, End::Orderly};
        case Event::ReadFailed:
        case Event::PeerClosed:
        case Event::Aborted:
            return kBroken;
        default:
            return std::nullopt;
    }
}

// Open, nothing being written. A frame that arrives is the user's to handle.
Step fromOpen(Event event) {
    switch (event) {
        case Event::ReadDone:
        case Event::NothingToWrite:
            return stay(Phase::Open);
        case Event::OutgoingReady:
            return SocketTransition{Phase::OpenWriteDue, Action::PostWrite};
        case Event::WriteStarted:
            return stay(Phase::OpenWriting);
        case Event::ServerStops:
            return SocketTransition{Phase::Draining, Action::DrainQueued};
        case Event::GraceOver:
            return SocketTransition{Phase::Closing, Action::CloseGoingAway, End::Orderly};
        default:
            return endOfLiveSocket(event, false);
    }
}

Step fromOpenWriteDue(Event event) {
    switch (event) {
        case Event::ReadDone:
        case Event::OutgoingReady:
            return stay(Phase::OpenWriteDue);
        case Event::WriteDue:
            return SocketTransition{Phase::Open, Action::WriteQueued};
        // The stop's write goes at once; the posted one finds it done.
        case Event::ServerStops:
            return SocketTransition{Phase::Draining, Action::DrainQueued};
        case Event::GraceOver:
            return SocketTransition{Phase::Closing, Action::CloseGoingAway, End::Orderly};
        default:
            return endOfLiveSocket(event, false);
    }
}

Step fromOpenWriting(Event event) {
    switch (event) {
        case Event::ReadDone:
        case Event::OutgoingReady:  // the write's end writes what waits
            return stay(Phase::OpenWriting);
        case Event::WriteDone:
            return SocketTransition{Phase::Open, Action::WriteQueued};
        case Event::WriteFailed:
            return kBroken;
        case Event::ServerStops:
            return stay(Phase::DrainingWriting);
        // The stop's frames are small and its last bound tears down a write that does not
        // finish: the frame goes out whole, then the close frame.
        case Event::GraceOver:
            return SocketTransition{Phase::ClosingAfterWrite, Action::None, End::Orderly};
        default:
            return endOfLiveSocket(event, true);
    }
}

// Draining, nothing being written: the page is still answered, and once nothing waits and
// nothing is owed, "going away".
Step fromDraining(Event event) {
    switch (event) {
        case Event::ReadDone:
        case Event::WriteDue:        // posted while open; the stop's write came first
        case Event::NothingToWrite:  // an answer the page is owed is still on its way
        case Event::ServerStops:
            return stay(Phase::Draining);
        case Event::OutgoingReady:
            return SocketTransition{Phase::DrainingWriteDue, Action::PostWrite};
        case Event::WriteStarted:
            return stay(Phase::DrainingWriting);
        case Event::Drained:
            return SocketTransition{Phase::Closing, Action::CloseGoingAway, End::Orderly};
        case Event::GraceOver:
            return SocketTransition{Phase::Draining, Action::KeepOwnOnly};
        default:
            return endOfLiveSocket(event, false);
    }
}

Step fromDrainingWriteDue(Event event) {
    switch (event) {
        case Event::ReadDone:
        case Event::OutgoingReady:
        case Event::ServerStops:
            return stay(Phase::DrainingWriteDue);
        case Event::WriteDue:
            return SocketTransition{Phase::Draining, Action::DrainQueued};
        case Event::Drained:
            return SocketTransition{Phase::Closing, Action::CloseGoingAway, End::Orderly};
        case Event::GraceOver:
            return SocketTransition{Phase::DrainingWriteDue, Action::KeepOwnOnly};
        default:
            return endOfLiveSocket(event, false);
    }
}

Step fromDrainingWriting(Event event) {
    switch (event) {
        case Event::ReadDone:
        case Event::OutgoingReady:
        case Event::WriteDue:  // posted while open; the stop's write came first
        case Event::ServerStops:
            return stay(Phase::DrainingWriting);
        case Event::WriteDone:
            return SocketTransition{Phase::Draining, Action::DrainQueued};
        case Event::WriteFailed:
            return kBroken;
        case Event::Drained:
            return SocketTransition{Phase::ClosingAfterWrite, Action::None, End::Orderly};
        case Event::GraceOver:
            return SocketTransition{Phase::DrainingWriting, Action::KeepOwnOnly};
        default:
            return endOfLiveSocket(event, true);
    }
}

// What a closing socket ignores: a read that completes meanwhile, a late timer or post,
// another reason to close. The close handshake (or the write it waits for) goes on.
bool closingIgnores(Event event) {
    switch (event) {
        case Event::ReadDone:
        case Event::ReadFailed:
        case Event::PeerClosed:
        case Event::OutgoingReady:
        case Event::WriteDue:
        case Event::ServerStops:
        case Event::IdleTimeout:
        case Event::SessionEnded:
        case Event::Refused:
        case Event::GraceOver:
            return true;
        default:
            return false;
    }
}

// The stop's close waits for the frame in flight; nothing is read into a frame meanwhile.
Step fromClosingAfterWrite(Event event) {
    if (closingIgnores(event)) {
        return stay(Phase::ClosingAfterWrite);
    }
    switch (event) {
        case Event::WriteDone:
            return SocketTransition{Phase::Closing, Action::CloseGoingAway};
        case Event::WriteFailed:
        case Event::Aborted:
            return SocketTransition{Phase::Closed, Action::TearDown};
        default:
            return std::nullopt;
    }
}

// A close frame was sent with nothing in flight; no frame is handled.
Step fromClosing(Event event) {
    if (closingIgnores(event)) {
        return stay(Phase::Closing);
    }
    switch (event) {
        case Event::CloseDone:
        case Event::Aborted:
            return SocketTransition{Phase::Closed, Action::TearDown};
        default:
            return std::nullopt;
    }
}

Step lookUp(SocketPhase phase, SocketEvent event) {
    switch (phase) {
        case Phase::Upgrading:
            return fromUpgrading(event);
        case Phase::Open:
            return fromOpen(event);
        case Phase::OpenWriteDue:
            return fromOpenWriteDue(event);
        case Phase::OpenWriting:
            return fromOpenWriting(event);
        case Phase::Draining:
            return fromDraining(event);
        case Phase::DrainingWriteDue:
            return fromDrainingWriteDue(event);
        case Phase::DrainingWriting:
            return fromDrainingWriting(event);
        case Phase::ClosingAfterWrite:
            return fromClosingAfterWrite(event);
        case Phase::Closing:
            return fromClosing(event);
        case Phase::Closed:
            // Completions of what was outstanding when the socket was torn down.
            return stay(Phase::Closed);
    }
    return std::nullopt;
}

}  // namespace

bool isPossible(SocketPhase phase, SocketEvent event) {
    return lookUp(phase, event).has_value();
}

SocketTransition transition(SocketPhase phase, SocketEvent event) {
    return phases::orStay(lookUp(phase, event), phase);
}

SocketTransition checkedTransition(SocketPhase phase, SocketEvent event) {
    return phases::checked(lookUp(phase, event), phase);
}

bool isLive(SocketPhase phase) {
    switch (phase) {
        case Phase::Open:
        case Phase::OpenWriteDue:
        case Phase::OpenWriting:
        case Phase::Draining:
        case Phase::DrainingWriteDue:
        case Phase::DrainingWriting:
            return true;
        default:
            return false;
    }
}

std::string_view nameOf(SocketPhase value) {
    switch (value) {
        case Phase::Upgrading:
            return "Upgrading";
        case Phase::Open:
            return "Open";
        case Phase::OpenWriteDue:
            return "OpenWriteDue";
        case Phase::OpenWriting:
            return "OpenWriting";
        case Phase::Draining:
            return "Draining";
        case Phase::DrainingWriteDue:
            return "DrainingWriteDue";
        case Phase::DrainingWriting:
            return "DrainingWriting";
        case Phase::ClosingAfterWrite:
            return "ClosingAfterWrite";
        case Phase::Closing:
            return "Closing";
        case Phase::Closed:
            return "Closed";
    }
    return "?";
}

std::string_view nameOf(SocketEvent value) {
    switch (value) {
        case Event::Upgraded:
            return "Upgraded";
        case Event::UpgradeFailed:
            return "UpgradeFailed";
        case Event::ReadDone:
            return "ReadDone";
        case Event::ReadFailed:
            return "ReadFailed";
        case Event::PeerClosed:
            return "PeerClosed";
        case Event::OutgoingReady:
            return "OutgoingReady";
        case Event::WriteDue:
            return "WriteDue";
        case Event::WriteStarted:
            return "WriteStarted";
        case Event::NothingToWrite:
            return "NothingToWrite";
        case Event::WriteDone:
            return "WriteDone";
        case Event::WriteFailed:
            return "WriteFailed";
        case Event::ServerStops:
            return "ServerStops";
        case Event::Drained:
            return "Drained";
        case Event::IdleTimeout:
            return "IdleTimeout";
        case Event::SessionEnded:
            return "SessionEnded";
        case Event::Refused:
            return "Refused";
        case Event::FrameTooLarge:
            return "FrameTooLarge";
        case Event::CloseDone:
            return "CloseDone";
        case Event::Aborted:
            return "Aborted";
        case Event::GraceOver:
            return "GraceOver";
    }
    return "?";
}

std::string_view nameOf(SocketAction value) {
    switch (value) {
        case Action::None:
            return "None";
        case Action::StartReading:
            return "StartReading";
        case Action::PostWrite:
            return "PostWrite";
        case Action::WriteQueued:
            return "WriteQueued";
        case Action::DrainQueued:
            return "DrainQueued";
        case Action::KeepOwnOnly:
            return "KeepOwnOnly";
        case Action::CloseGoingAway:
            return "CloseGoingAway";
        case Action::ClosePolicy:
            return "ClosePolicy";
        case Action::CloseTooBig:
            return "CloseTooBig";
        case Action::TearDown:
            return "TearDown";
    }
    return "?";
}

std::string_view nameOf(SocketEnd value) {
    switch (value) {
        case End::None:
            return "None";
        case End::Orderly:
            return "Orderly";
        case End::Broken:
            return "Broken";
    }
    return "?";
}

}  // namespace orlix::bridge

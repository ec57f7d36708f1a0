#include "bridge/transport/SocketPhase.hpp"

#include <cassert>
#include <optional>

namespace orlix::bridge {

namespace {

using Phase = SocketPhase;
using Event = SocketEvent;
using Action = SocketAction;

// What every phase but Upgrading does when the connection breaks.
constexpr SocketTransition kBroken{Phase::Closed, Action::TearDown};

SocketTransition fromUpgrading(Event event) {
    switch (event) {
        case Event::Upgraded:
            return {Phase::Open, Action::StartReading};
        case Event::UpgradeFailed:
        case Event::Aborted:
        // The upgrade's answer may be on the wire: no close frame can follow it yet.
        case Event::ServerStops:
        case Event::GraceOver:
            return {Phase::Closed, Action::TearDown};
        default:
            return {Phase::Upgrading, Action::None};
    }
}

// What Open and Draining do alike: the closes the server asks for, and a broken connection.
std::optional<SocketTransition> endOfLiveSocket(Event event) {
    switch (event) {
        case Event::IdleTimeout:
        case Event::SessionEnded:
        case Event::Refused:
            return SocketTransition{Phase::Closing, Action::ClosePolicy};
        case Event::FrameTooLarge:
            return SocketTransition{Phase::Closing, Action::CloseTooBig};
        // The socket writes its close frame behind the frame in flight, if there is one.
        case Event::GraceOver:
            return SocketTransition{Phase::Closing, Action::CloseGoingAway};
        case Event::ReadFailed:
        case Event::PeerClosed:
        case Event::WriteFailed:
        case Event::Aborted:
            return kBroken;
        default:
            return std::nullopt;
    }
}

SocketTransition fromOpen(Event event) {
    if (const auto end = endOfLiveSocket(event)) {
        return *end;
    }
    switch (event) {
        case Event::WriteDone:
            return {Phase::Open, Action::WriteQueued};
        case Event::ServerStops:
            return {Phase::Draining, Action::WriteQueued};
        default:  // a frame arrived: the user handles it
            return {Phase::Open, Action::None};
    }
}

SocketTransition fromDraining(Event event) {
    if (const auto end = endOfLiveSocket(event)) {
        return *end;
    }
    switch (event) {
        case Event::WriteDone:
            return {Phase::Draining, Action::WriteQueued};
        case Event::Drained:
            return {Phase::Closing, Action::CloseGoingAway};
        default:
            // The page's messages are still answered, and the answers go out before the close.
            return {Phase::Draining, Action::None};
    }
}

SocketTransition fromClosing(Event event) {
    switch (event) {
        case Event::CloseDone:
        case Event::Aborted:
        // Only the stop's close waits for a frame in flight; without it no close can follow.
        case Event::WriteFailed:
            return {Phase::Closed, Action::TearDown};
        default:
            // A read that completes meanwhile, a late timer, another reason to close: the
            // close handshake goes on.
            return {Phase::Closing, Action::None};
    }
}

}  // namespace

bool isPossible(SocketPhase phase, SocketEvent event) {
    switch (phase) {
        case Phase::Upgrading:
            // Nothing is read, written or closed, and no session is attached, before the
            // upgrade's answer is out.
            return event == Event::Upgraded || event == Event::UpgradeFailed ||
                   event == Event::ServerStops || event == Event::Aborted ||
                   event == Event::GraceOver;
        case Phase::Open:
            return event != Event::Upgraded && event != Event::UpgradeFailed &&
                   event != Event::Drained && event != Event::CloseDone;
        case Phase::Draining:
            return event != Event::Upgraded && event != Event::UpgradeFailed &&
                   event != Event::CloseDone;
        case Phase::Closing:
            // No frame is handled. A close frame is sent once no write is outstanding: only
            // the stop's, at the end of its grace, waits for one (a write completes then).
            return event != Event::Upgraded && event != Event::UpgradeFailed &&
                   event != Event::FrameTooLarge && event != Event::Drained;
        case Phase::Closed:
            // Completions of what was outstanding when the socket was torn down.
            return true;
    }
    return false;
}

SocketTransition transition(SocketPhase phase, SocketEvent event) {
    if (!isPossible(phase, event)) {
        return {phase, Action::None};
    }
    switch (phase) {
        case Phase::Upgrading:
            return fromUpgrading(event);
        case Phase::Open:
            return fromOpen(event);
        case Phase::Draining:
            return fromDraining(event);
        case Phase::Closing:
            return fromClosing(event);
        case Phase::Closed:
            break;
    }
    return {Phase::Closed, Action::None};
}

SocketTransition checkedTransition(SocketPhase phase, SocketEvent event) {
    assert(isPossible(phase, event) && "a socket event that cannot happen in this phase");
    return transition(phase, event);
}

std::string_view nameOf(SocketPhase phase) {
    switch (phase) {
        case Phase::Upgrading:
            return "Upgrading";
        case Phase::Open:
            return "Open";
        case Phase::Draining:
            return "Draining";
        case Phase::Closing:
            return "Closing";
        case Phase::Closed:
            return "Closed";
    }
    return "?";
}

std::string_view nameOf(SocketEvent event) {
    switch (event) {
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

std::string_view nameOf(SocketAction action) {
    switch (action) {
        case Action::None:
            return "None";
        case Action::StartReading:
            return "StartReading";
        case Action::WriteQueued:
            return "WriteQueued";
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

}  // namespace orlix::bridge

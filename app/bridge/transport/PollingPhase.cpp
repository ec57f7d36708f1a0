#include "bridge/transport/PollingPhase.hpp"

#include <optional>

#include "bridge/transport/PhaseTable.hpp"

namespace orlix::bridge {

namespace {

using Phase = PollingPhase;
using Event = PollingEvent;
using Action = PollingAction;
using Step = std::optional<PollingTransition>;

// What Open and FlushPosted do alike: the link's end. An orderly end answers with what waits;
// a refused link, a broken connect or the server's abort answers empty.
Step endOfLink(Phase phase, Event event) {
    switch (event) {
        case Event::IdleTimeout:
        case Event::SessionEnded:
        case Event::OwnKept:
            return PollingTransition{Phase::Ended, Action::AnswerAll, SocketEnd::Orderly};
        case Event::Refused:
            return PollingTransition{Phase::Ended, Action::CloseAll, SocketEnd::Orderly};
        // What may still go is chosen first; then the end answers with it.
        case Event::GraceOver:
            return PollingTransition{phase, Action::KeepOwnOnly};
        case Event::ConnectDropped:
        case Event::Aborted:
            return PollingTransition{Phase::Ended, Action::CloseAll, SocketEnd::Broken};
        default:
            return std::nullopt;
    }
}

Step lookUp(Phase phase, Event event) {
    switch (phase) {
        case Phase::Open:
            if (event == Event::OutgoingReady) {
                return PollingTransition{Phase::FlushPosted, Action::PostFlush};
            }
            // No flush is posted but from FlushPosted.
            return endOfLink(phase, event);
        case Phase::FlushPosted:
            if (event == Event::OutgoingReady) {
                return PollingTransition{Phase::FlushPosted};
            }
            if (event == Event::FlushTurn) {
                return PollingTransition{Phase::Open, Action::Flush};
            }
            return endOfLink(phase, event);
        case Phase::Ended:
            // A flush posted before the end, a late call: nothing is left to answer.
            return PollingTransition{Phase::Ended};
    }
    return std::nullopt;
}

}  // namespace

bool isPossible(PollingPhase phase, PollingEvent event) {
    return lookUp(phase, event).has_value();
}

PollingTransition transition(PollingPhase phase, PollingEvent event) {
    return phases::orStay(lookUp(phase, event), phase);
}

PollingTransition checkedTransition(PollingPhase phase, PollingEvent event) {
    return phases::checked(lookUp(phase, event), phase);
}

std::string_view nameOf(PollingPhase phase) {
    switch (phase) {
        case Phase::Open:
            return "Open";
        case Phase::FlushPosted:
            return "FlushPosted";
        case Phase::Ended:
            return "Ended";
    }
    return "?";
}

std::string_view nameOf(PollingEvent event) {
    switch (event) {
        case Event::OutgoingReady:
            return "OutgoingReady";
        case Event::FlushTurn:
            return "FlushTurn";
        case Event::IdleTimeout:
            return "IdleTimeout";
        case Event::SessionEnded:
            return "SessionEnded";
        case Event::Refused:
            return "Refused";
        case Event::GraceOver:
            return "GraceOver";
        case Event::OwnKept:
            return "OwnKept";
        case Event::ConnectDropped:
            return "ConnectDropped";
        case Event::Aborted:
            return "Aborted";
    }
    return "?";
}

std::string_view nameOf(PollingAction action) {
    switch (action) {
        case Action::None:
            return "None";
        case Action::PostFlush:
            return "PostFlush";
        case Action::Flush:
            return "Flush";
        case Action::KeepOwnOnly:
            return "KeepOwnOnly";
        case Action::AnswerAll:
            return "AnswerAll";
        case Action::CloseAll:
            return "CloseAll";
    }
    return "?";
}

}  // namespace orlix::bridge

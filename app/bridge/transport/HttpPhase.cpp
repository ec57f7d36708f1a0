#include "bridge/transport/HttpPhase.hpp"

#include <optional>

#include "bridge/transport/PhaseTable.hpp"

namespace orlix::bridge {

namespace {

using Phase = HttpPhase;
using Event = HttpEvent;
using Action = HttpAction;
using Step = std::optional<HttpTransition>;

constexpr HttpTransition kClose{Phase::Closed, Action::Close};

// Every phase but the long-polling ones closes at once at the stop, and every one on an end.
Step stopOrEnd(Event event) {
    switch (event) {
        case Event::ServerStops:
        case Event::GraceOver:
        case Event::Ended:
            return kClose;
        default:
            return std::nullopt;
    }
}

Step fromReading(Event event) {
    switch (event) {
        case Event::Answered:
            return HttpTransition{Phase::Answering};
        case Event::PlainHttpRefused:
            return HttpTransition{Phase::RefusingPlainHttp};
        case Event::RouteWaits:
            return HttpTransition{Phase::AwaitingRoute, Action::HoldSelf};
        case Event::LinkWaits:
            return HttpTransition{Phase::AwaitingLink};
        // A link that has ended answers at once.
        case Event::LinkAnswers:
            return HttpTransition{Phase::AnsweringPoll};
        case Event::Upgraded:
            return HttpTransition{Phase::HandedOver, Action::Close};
        default:
            return stopOrEnd(event);
    }
}

Step fromAnswering(Event event) {
    switch (event) {
        case Event::Written:
            return HttpTransition{Phase::Reading, Action::ReadRequest};
        case Event::WrittenLast:
            return HttpTransition{Phase::Draining, Action::DrainThenClose};
        // The route answered at once.
        case Event::RouteWaits:
            return HttpTransition{Phase::Answering};
        default:
            return stopOrEnd(event);
    }
}

// A long-polling request is answered first when the server stops; at the end of the grace its
// link answers it now (and the connection closes if the link had nothing to answer with).
Step fromAwaitingLink(Phase phase, Event event) {
    const bool last = phase == Phase::AwaitingLinkToClose;
    switch (event) {
        case Event::LinkAnswers:
            return HttpTransition{last ? Phase::AnsweringPollToClose : Phase::AnsweringPoll};
        case Event::ServerStops:
            return HttpTransition{Phase::AwaitingLinkToClose};
        case Event::GraceOver:
            return HttpTransition{Phase::AwaitingLinkToClose, Action::AskLink};
        case Event::LinkDone:
            return last ? Step(kClose) : std::nullopt;
        case Event::Ended:
            return kClose;
        default:
            return std::nullopt;
    }
}

// A long-polling answer being written finishes; the stop makes it the last.
Step fromAnsweringPoll(Phase phase, Event event) {
    const bool last = phase == Phase::AnsweringPollToClose;
    switch (event) {
        case Event::Written:
            return last ? kClose : HttpTransition{Phase::Reading, Action::ReadAfterPoll};
        case Event::WrittenLast:
            return last ? kClose : HttpTransition{Phase::Draining, Action::DrainThenClose};
        case Event::ServerStops:
        case Event::GraceOver:
            return HttpTransition{Phase::AnsweringPollToClose};
        // The link answered this request at the end of the grace.
        case Event::LinkDone:
            return last ? Step(HttpTransition{phase}) : std::nullopt;
        case Event::Ended:
            return kClose;
        default:
            return std::nullopt;
    }
}

Step lookUp(Phase phase, Event event) {
    switch (phase) {
        case Phase::Reading:
            return fromReading(event);
        case Phase::RefusingPlainHttp:
            if (event == Event::WrittenLast) {
                return HttpTransition{Phase::Draining, Action::DrainTcpThenClose};
            }
            return stopOrEnd(event);
        case Phase::Answering:
            return fromAnswering(event);
        case Phase::AwaitingRoute:
            if (event == Event::Answered) {
                return HttpTransition{Phase::Answering, Action::ReleaseHold};
            }
            return stopOrEnd(event);
        case Phase::AwaitingLink:
        case Phase::AwaitingLinkToClose:
            return fromAwaitingLink(phase, event);
        case Phase::AnsweringPoll:
        case Phase::AnsweringPollToClose:
            return fromAnsweringPoll(phase, event);
        case Phase::Draining:
            return stopOrEnd(event);
        case Phase::HandedOver:
            // Still listed by the server until its owner hears of it.
            if (stopOrEnd(event)) {
                return HttpTransition{Phase::HandedOver};
            }
            return std::nullopt;
        case Phase::Closed:
            // Completions of what was outstanding when it closed; calls that came too late.
            return HttpTransition{Phase::Closed};
    }
    return std::nullopt;
}

}  // namespace

bool isPossible(HttpPhase phase, HttpEvent event) {
    return lookUp(phase, event).has_value();
}

HttpTransition transition(HttpPhase phase, HttpEvent event) {
    return phases::orStay(lookUp(phase, event), phase);
}

HttpTransition checkedTransition(HttpPhase phase, HttpEvent event) {
    return phases::checked(lookUp(phase, event), phase);
}

bool isOver(HttpPhase phase) {
    return phase == Phase::Closed || phase == Phase::HandedOver;
}

std::string_view nameOf(HttpPhase value) {
    switch (value) {
        case Phase::Reading:
            return "Reading";
        case Phase::RefusingPlainHttp:
            return "RefusingPlainHttp";
        case Phase::Answering:
            return "Answering";
        case Phase::AwaitingRoute:
            return "AwaitingRoute";
        case Phase::AwaitingLink:
            return "AwaitingLink";
        case Phase::AnsweringPoll:
            return "AnsweringPoll";
        case Phase::AwaitingLinkToClose:
            return "AwaitingLinkToClose";
        case Phase::AnsweringPollToClose:
            return "AnsweringPollToClose";
        case Phase::Draining:
            return "Draining";
        case Phase::HandedOver:
            return "HandedOver";
        case Phase::Closed:
            return "Closed";
    }
    return "?";
}

std::string_view nameOf(HttpEvent value) {
    switch (value) {
        case Event::Answered:
            return "Answered";
        case Event::PlainHttpRefused:
            return "PlainHttpRefused";
        case Event::RouteWaits:
            return "RouteWaits";
        case Event::LinkWaits:
            return "LinkWaits";
        case Event::LinkAnswers:
            return "LinkAnswers";
        case Event::Written:
            return "Written";
        case Event::WrittenLast:
            return "WrittenLast";
        case Event::Upgraded:
            return "Upgraded";
        case Event::ServerStops:
            return "ServerStops";
        case Event::GraceOver:
            return "GraceOver";
        case Event::LinkDone:
            return "LinkDone";
        case Event::Ended:
            return "Ended";
    }
    return "?";
}

std::string_view nameOf(HttpAction value) {
    switch (value) {
        case Action::None:
            return "None";
        case Action::ReadRequest:
            return "ReadRequest";
        case Action::ReadAfterPoll:
            return "ReadAfterPoll";
        case Action::HoldSelf:
            return "HoldSelf";
        case Action::ReleaseHold:
            return "ReleaseHold";
        case Action::AskLink:
            return "AskLink";
        case Action::DrainThenClose:
            return "DrainThenClose";
        case Action::DrainTcpThenClose:
            return "DrainTcpThenClose";
        case Action::Close:
            return "Close";
    }
    return "?";
}

}  // namespace orlix::bridge

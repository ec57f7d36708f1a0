// An HTTP connection's phases: every event in every phase, with the next phase and what the
// connection does; the pairs that cannot happen stop a debug build.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/transport/HttpPhase.hpp"

namespace {

using orlix::bridge::checkedTransition;
using orlix::bridge::HttpAction;
using orlix::bridge::HttpEvent;
using orlix::bridge::HttpPhase;
using orlix::bridge::HttpTransition;
using orlix::bridge::isOver;
using orlix::bridge::isPossible;
using orlix::bridge::nameOf;
using orlix::bridge::transition;

using P = HttpPhase;
using E = HttpEvent;
using A = HttpAction;

constexpr P kPhases[] = {P::Reading,
                         P::RefusingPlainHttp,
                         P::Answering,
                         P::AwaitingRoute,
                         P::AwaitingLink,
                         P::AnsweringPoll,
                         P::AwaitingLinkToClose,
                         P::AnsweringPollToClose,
                         P::Draining,
                         P::HandedOver,
                         P::Closed};
constexpr E kEvents[] = {E::Answered,    E::PlainHttpRefused, E::RouteWaits,  E::LinkWaits,
                         E::LinkAnswers, E::Written,          E::WrittenLast, E::Upgraded,
                         E::ServerStops, E::GraceOver,        E::LinkDone,    E::Ended};

struct Row {
    P phase;
    E event;
    P next;
    A action = A::None;
};

const std::vector<Row> kTable = {
    // A request read is answered, handed to a route or a link, or upgraded; plain HTTP on the
    // TLS port is refused.
    {P::Reading, E::Answered, P::Answering},
    {P::Reading, E::PlainHttpRefused, P::RefusingPlainHttp},
    {P::Reading, E::RouteWaits, P::AwaitingRoute, A::HoldSelf},
    {P::Reading, E::LinkWaits, P::AwaitingLink},
    {P::Reading, E::LinkAnswers, P::AnsweringPoll},  // a link that had ended answers at once
    {P::Reading, E::Upgraded, P::HandedOver, A::Close},
    {P::Reading, E::ServerStops, P::Closed, A::Close},
    {P::Reading, E::GraceOver, P::Closed, A::Close},
    {P::Reading, E::Ended, P::Closed, A::Close},
    {P::RefusingPlainHttp, E::WrittenLast, P::Draining, A::DrainTcpThenClose},
    {P::RefusingPlainHttp, E::ServerStops, P::Closed, A::Close},
    {P::RefusingPlainHttp, E::GraceOver, P::Closed, A::Close},
    {P::RefusingPlainHttp, E::Ended, P::Closed, A::Close},
    // An answer written: the next request, or the drain before closing.
    {P::Answering, E::Written, P::Reading, A::ReadRequest},
    {P::Answering, E::WrittenLast, P::Draining, A::DrainThenClose},
    {P::Answering, E::RouteWaits, P::Answering},  // the route answered at once
    {P::Answering, E::ServerStops, P::Closed, A::Close},
    {P::Answering, E::GraceOver, P::Closed, A::Close},
    {P::Answering, E::Ended, P::Closed, A::Close},
    {P::AwaitingRoute, E::Answered, P::Answering, A::ReleaseHold},
    {P::AwaitingRoute, E::ServerStops, P::Closed, A::Close},
    {P::AwaitingRoute, E::GraceOver, P::Closed, A::Close},
    {P::AwaitingRoute, E::Ended, P::Closed, A::Close},
    // A long-polling request is answered before the connection closes at the stop; at the end
    // of the grace its link answers it now, or the connection closes.
    {P::AwaitingLink, E::LinkAnswers, P::AnsweringPoll},
    {P::AwaitingLink, E::ServerStops, P::AwaitingLinkToClose},
    {P::AwaitingLink, E::GraceOver, P::AwaitingLinkToClose, A::AskLink},
    {P::AwaitingLink, E::Ended, P::Closed, A::Close},
    {P::AnsweringPoll, E::Written, P::Reading, A::ReadAfterPoll},
    {P::AnsweringPoll, E::WrittenLast, P::Draining, A::DrainThenClose},
    {P::AnsweringPoll, E::ServerStops, P::AnsweringPollToClose},
    {P::AnsweringPoll, E::GraceOver, P::AnsweringPollToClose},
    {P::AnsweringPoll, E::Ended, P::Closed, A::Close},
    {P::AwaitingLinkToClose, E::LinkAnswers, P::AnsweringPollToClose},
    {P::AwaitingLinkToClose, E::ServerStops, P::AwaitingLinkToClose},
    {P::AwaitingLinkToClose, E::GraceOver, P::AwaitingLinkToClose, A::AskLink},
    {P::AwaitingLinkToClose, E::LinkDone, P::Closed, A::Close},  // it had nothing to answer
    {P::AwaitingLinkToClose, E::Ended, P::Closed, A::Close},
    {P::AnsweringPollToClose, E::Written, P::Closed, A::Close},
    {P::AnsweringPollToClose, E::WrittenLast, P::Closed, A::Close},
    {P::AnsweringPollToClose, E::ServerStops, P::AnsweringPollToClose},
    {P::AnsweringPollToClose, E::GraceOver, P::AnsweringPollToClose},
    {P::AnsweringPollToClose, E::LinkDone, P::AnsweringPollToClose},  // it answered
    {P::AnsweringPollToClose, E::Ended, P::Closed, A::Close},
    {P::Draining, E::ServerStops, P::Closed, A::Close},
    {P::Draining, E::GraceOver, P::Closed, A::Close},
    {P::Draining, E::Ended, P::Closed, A::Close},
    // Its stream is a page's socket now: nothing is left to close here.
    {P::HandedOver, E::ServerStops, P::HandedOver},
    {P::HandedOver, E::GraceOver, P::HandedOver},
    {P::HandedOver, E::Ended, P::HandedOver},
};

std::string describe(P phase, E event) {
    return std::string(nameOf(phase)) + " + " + std::string(nameOf(event));
}

bool listed(P phase, E event) {
    return std::any_of(kTable.begin(), kTable.end(),
                       [&](const Row& row) { return row.phase == phase && row.event == event; });
}

TEST(HttpPhaseTest, EveryEventInEveryPhaseHasItsTransition) {
    std::set<std::pair<P, E>> seen;
    for (const auto& row : kTable) {
        SCOPED_TRACE(describe(row.phase, row.event));
        EXPECT_TRUE(seen.emplace(row.phase, row.event).second) << "listed twice";
        EXPECT_TRUE(isPossible(row.phase, row.event));
        const auto got = transition(row.phase, row.event);
        EXPECT_EQ(nameOf(got.next), nameOf(row.next));
        EXPECT_EQ(nameOf(got.action), nameOf(row.action));
    }
    // Whatever arrives after the connection closed changes nothing.
    for (const E event : kEvents) {
        SCOPED_TRACE(describe(P::Closed, event));
        EXPECT_TRUE(seen.emplace(P::Closed, event).second);
        EXPECT_EQ(transition(P::Closed, event), (HttpTransition{P::Closed}));
    }
    // Every other pair cannot happen: a release build leaves the connection as it is.
    for (const P phase : kPhases) {
        for (const E event : kEvents) {
            if (phase == P::Closed || listed(phase, event)) {
                continue;
            }
            SCOPED_TRACE(describe(phase, event));
            EXPECT_FALSE(isPossible(phase, event));
            EXPECT_EQ(transition(phase, event), (HttpTransition{phase}));
        }
    }
    for (const P phase : kPhases) {
        EXPECT_EQ(isOver(phase), phase == P::Closed || phase == P::HandedOver) << nameOf(phase);
    }
}

TEST(HttpPhaseTest, OnlyALongPollingRequestOutlastsTheStop) {
    for (const auto& row : kTable) {
        if (row.event != E::ServerStops && row.event != E::GraceOver) {
            continue;
        }
        SCOPED_TRACE(describe(row.phase, row.event));
        const bool polls = row.phase == P::AwaitingLink || row.phase == P::AnsweringPoll ||
                           row.phase == P::AwaitingLinkToClose ||
                           row.phase == P::AnsweringPollToClose;
        EXPECT_EQ(polls, row.next == P::AwaitingLinkToClose || row.next == P::AnsweringPollToClose);
        // What is closed at once is closed by the table's one close.
        EXPECT_EQ(row.next == P::Closed, row.action == A::Close);
    }
}

TEST(HttpPhaseDeathTest, ImpossiblePairsStopADebugBuild) {
    const std::vector<std::pair<P, E>> samples = {
        {P::Reading, E::Written},           {P::Answering, E::Answered},
        {P::AwaitingLink, E::Written},      {P::AwaitingLink, E::LinkDone},
        {P::Draining, E::Answered},         {P::HandedOver, E::LinkAnswers},
        {P::RefusingPlainHttp, E::Written},
    };
    for (const auto& [phase, event] : samples) {
        SCOPED_TRACE(describe(phase, event));
        EXPECT_FALSE(isPossible(phase, event));
        EXPECT_DEBUG_DEATH(checkedTransition(phase, event), "cannot happen in this phase");
    }
}

}  // namespace

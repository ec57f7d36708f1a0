// A long-polling link's phases: every event in every phase, with the next phase, what the link
// does and what its user is told; the pairs that cannot happen stop a debug build.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/transport/PollingPhase.hpp"

namespace {

using orlix::bridge::checkedTransition;
using orlix::bridge::isPossible;
using orlix::bridge::nameOf;
using orlix::bridge::PollingAction;
using orlix::bridge::PollingEvent;
using orlix::bridge::PollingPhase;
using orlix::bridge::PollingTransition;
using orlix::bridge::SocketEnd;
using orlix::bridge::transition;

using P = PollingPhase;
using E = PollingEvent;
using A = PollingAction;
using End = SocketEnd;

constexpr P kPhases[] = {P::Open, P::FlushPosted, P::Ended};
constexpr E kEvents[] = {E::OutgoingReady, E::FlushTurn,      E::IdleTimeout,
                         E::SessionEnded,  E::Refused,        E::GraceOver,
                         E::OwnKept,       E::ConnectDropped, E::Aborted};

struct Row {
    P phase;
    E event;
    P next;
    A action;
    End end = End::None;
};

const std::vector<Row> kTable = {
    // Answers go out a little later, so that what becomes ready in one turn shares them.
    {P::Open, E::OutgoingReady, P::FlushPosted, A::PostFlush},
    {P::FlushPosted, E::OutgoingReady, P::FlushPosted, A::None},
    {P::FlushPosted, E::FlushTurn, P::Open, A::Flush},
    // An orderly end answers every open request with what waits; a refused link, empty.
    {P::Open, E::IdleTimeout, P::Ended, A::AnswerAll, End::Orderly},
    {P::Open, E::SessionEnded, P::Ended, A::AnswerAll, End::Orderly},
    {P::Open, E::Refused, P::Ended, A::CloseAll, End::Orderly},
    {P::FlushPosted, E::IdleTimeout, P::Ended, A::AnswerAll, End::Orderly},
    {P::FlushPosted, E::SessionEnded, P::Ended, A::AnswerAll, End::Orderly},
    {P::FlushPosted, E::Refused, P::Ended, A::CloseAll, End::Orderly},
    // The stop's grace: only the page's own still go, in the answers that end the link.
    {P::Open, E::GraceOver, P::Open, A::KeepOwnOnly},
    {P::Open, E::OwnKept, P::Ended, A::AnswerAll, End::Orderly},
    {P::FlushPosted, E::GraceOver, P::FlushPosted, A::KeepOwnOnly},
    {P::FlushPosted, E::OwnKept, P::Ended, A::AnswerAll, End::Orderly},
    // A held connect that can no longer be answered breaks the link, as a socket that broke.
    {P::Open, E::ConnectDropped, P::Ended, A::CloseAll, End::Broken},
    {P::Open, E::Aborted, P::Ended, A::CloseAll, End::Broken},
    {P::FlushPosted, E::ConnectDropped, P::Ended, A::CloseAll, End::Broken},
    {P::FlushPosted, E::Aborted, P::Ended, A::CloseAll, End::Broken},
};

// No flush is posted but from FlushPosted, which only its turn leaves for Open.
const std::vector<std::pair<P, E>> kImpossible = {{P::Open, E::FlushTurn}};

std::string describe(P phase, E event) {
    return std::string(nameOf(phase)) + " + " + std::string(nameOf(event));
}

TEST(PollingPhaseTest, EveryEventInEveryPhaseHasItsTransition) {
    std::set<std::pair<P, E>> seen;
    for (const auto& row : kTable) {
        SCOPED_TRACE(describe(row.phase, row.event));
        EXPECT_TRUE(seen.emplace(row.phase, row.event).second) << "listed twice";
        EXPECT_TRUE(isPossible(row.phase, row.event));
        EXPECT_EQ(transition(row.phase, row.event),
                  (PollingTransition{row.next, row.action, row.end}))
            << nameOf(transition(row.phase, row.event).action);
    }
    // An ended link has answered everything: whatever comes later changes nothing.
    for (const E event : kEvents) {
        SCOPED_TRACE(describe(P::Ended, event));
        EXPECT_TRUE(seen.emplace(P::Ended, event).second);
        EXPECT_EQ(transition(P::Ended, event), (PollingTransition{P::Ended}));
    }
    for (const auto& [phase, event] : kImpossible) {
        SCOPED_TRACE(describe(phase, event));
        EXPECT_TRUE(seen.emplace(phase, event).second);
        EXPECT_FALSE(isPossible(phase, event));
        EXPECT_EQ(transition(phase, event), (PollingTransition{phase}));
    }
    EXPECT_EQ(seen.size(), std::size(kPhases) * std::size(kEvents)) << "every pair is covered";
}

TEST(PollingPhaseTest, EveryEndAnswersTheOpenRequestsAndTellsTheUserOnce) {
    for (const auto& row : kTable) {
        SCOPED_TRACE(describe(row.phase, row.event));
        const bool answersAll = row.action == A::AnswerAll || row.action == A::CloseAll;
        EXPECT_EQ(answersAll, row.next == P::Ended);
        EXPECT_EQ(row.end != End::None, row.next == P::Ended);
    }
}

TEST(PollingPhaseDeathTest, ImpossiblePairsStopADebugBuild) {
    for (const auto& [phase, event] : kImpossible) {
        SCOPED_TRACE(describe(phase, event));
        EXPECT_DEBUG_DEATH(checkedTransition(phase, event), "cannot happen in this phase");
    }
}

}  // namespace

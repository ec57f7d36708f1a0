// A page's socket's phases: every event in every phase, with the next phase and what the
// socket writes; the pairs that cannot happen stop a debug build.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/transport/SocketPhase.hpp"

namespace {

using orlix::bridge::checkedTransition;
using orlix::bridge::isPossible;
using orlix::bridge::nameOf;
using orlix::bridge::SocketAction;
using orlix::bridge::SocketEvent;
using orlix::bridge::SocketPhase;
using orlix::bridge::SocketTransition;
using orlix::bridge::transition;

using P = SocketPhase;
using E = SocketEvent;
using A = SocketAction;

constexpr P kPhases[] = {P::Upgrading, P::Open, P::Draining, P::Closing, P::Closed};
constexpr E kEvents[] = {E::Upgraded,      E::UpgradeFailed, E::ReadDone,     E::ReadFailed,
                         E::PeerClosed,    E::WriteDone,     E::WriteFailed,  E::ServerStops,
                         E::Drained,       E::IdleTimeout,   E::SessionEnded, E::Refused,
                         E::FrameTooLarge, E::CloseDone,     E::Aborted,      E::GraceOver};

struct Row {
    P phase;
    E event;
    P next;
    A action;
};

// What a socket does, phase by phase.
const std::vector<Row> kTable = {
    // The upgrade's answer is being written: it completes, fails, or the socket goes at once.
    {P::Upgrading, E::Upgraded, P::Open, A::StartReading},
    {P::Upgrading, E::UpgradeFailed, P::Closed, A::TearDown},
    {P::Upgrading, E::ServerStops, P::Closed, A::TearDown},
    {P::Upgrading, E::Aborted, P::Closed, A::TearDown},
    {P::Upgrading, E::GraceOver, P::Closed, A::TearDown},
    // Open: frames are handled, writes follow each other, closes come with their codes.
    {P::Open, E::ReadDone, P::Open, A::None},
    {P::Open, E::WriteDone, P::Open, A::WriteQueued},
    {P::Open, E::ServerStops, P::Draining, A::WriteQueued},
    {P::Open, E::IdleTimeout, P::Closing, A::ClosePolicy},
    {P::Open, E::SessionEnded, P::Closing, A::ClosePolicy},
    {P::Open, E::Refused, P::Closing, A::ClosePolicy},
    {P::Open, E::FrameTooLarge, P::Closing, A::CloseTooBig},
    {P::Open, E::ReadFailed, P::Closed, A::TearDown},
    {P::Open, E::PeerClosed, P::Closed, A::TearDown},
    {P::Open, E::WriteFailed, P::Closed, A::TearDown},
    {P::Open, E::Aborted, P::Closed, A::TearDown},
    {P::Open, E::GraceOver, P::Closing, A::CloseGoingAway},
    // Draining: the page is still answered; once nothing waits, "going away".
    {P::Draining, E::ReadDone, P::Draining, A::None},
    {P::Draining, E::ServerStops, P::Draining, A::None},
    {P::Draining, E::WriteDone, P::Draining, A::WriteQueued},
    {P::Draining, E::Drained, P::Closing, A::CloseGoingAway},
    {P::Draining, E::IdleTimeout, P::Closing, A::ClosePolicy},
    {P::Draining, E::SessionEnded, P::Closing, A::ClosePolicy},
    {P::Draining, E::Refused, P::Closing, A::ClosePolicy},
    {P::Draining, E::FrameTooLarge, P::Closing, A::CloseTooBig},
    {P::Draining, E::ReadFailed, P::Closed, A::TearDown},
    {P::Draining, E::PeerClosed, P::Closed, A::TearDown},
    {P::Draining, E::WriteFailed, P::Closed, A::TearDown},
    {P::Draining, E::Aborted, P::Closed, A::TearDown},
    // The stop's grace is over: "going away" (behind the frame in flight, if any).
    {P::Draining, E::GraceOver, P::Closing, A::CloseGoingAway},
    // Closing: the close handshake goes on whatever else arrives, until it ends or is cut.
    {P::Closing, E::ReadDone, P::Closing, A::None},
    {P::Closing, E::ReadFailed, P::Closing, A::None},
    {P::Closing, E::PeerClosed, P::Closing, A::None},
    {P::Closing, E::ServerStops, P::Closing, A::None},
    {P::Closing, E::IdleTimeout, P::Closing, A::None},
    {P::Closing, E::SessionEnded, P::Closing, A::None},
    {P::Closing, E::Refused, P::Closing, A::None},
    {P::Closing, E::GraceOver, P::Closing, A::None},
    {P::Closing, E::CloseDone, P::Closed, A::TearDown},
    {P::Closing, E::Aborted, P::Closed, A::TearDown},
    // The stop's close waits for the frame in flight: it completes, or the connection broke.
    {P::Closing, E::WriteDone, P::Closing, A::None},
    {P::Closing, E::WriteFailed, P::Closed, A::TearDown},
};

// Pairs the socket's own code never produces.
const std::vector<std::pair<P, E>> kImpossible = {
    {P::Upgrading, E::ReadDone},     {P::Upgrading, E::ReadFailed},
    {P::Upgrading, E::PeerClosed},   {P::Upgrading, E::WriteDone},
    {P::Upgrading, E::WriteFailed},  {P::Upgrading, E::Drained},
    {P::Upgrading, E::IdleTimeout},  {P::Upgrading, E::SessionEnded},
    {P::Upgrading, E::Refused},      {P::Upgrading, E::FrameTooLarge},
    {P::Upgrading, E::CloseDone},    {P::Open, E::Upgraded},
    {P::Open, E::UpgradeFailed},     {P::Open, E::Drained},
    {P::Open, E::CloseDone},         {P::Draining, E::Upgraded},
    {P::Draining, E::UpgradeFailed}, {P::Draining, E::CloseDone},
    {P::Closing, E::Upgraded},       {P::Closing, E::UpgradeFailed},
    {P::Closing, E::FrameTooLarge},  {P::Closing, E::Drained},
};

std::string describe(P phase, E event) {
    return std::string(nameOf(phase)) + " + " + std::string(nameOf(event));
}

TEST(SocketPhaseTest, EveryEventInEveryPhaseHasItsTransition) {
    std::set<std::pair<P, E>> seen;
    for (const auto& row : kTable) {
        SCOPED_TRACE(describe(row.phase, row.event));
        EXPECT_TRUE(seen.emplace(row.phase, row.event).second) << "listed twice";
        EXPECT_TRUE(isPossible(row.phase, row.event));
        const auto got = transition(row.phase, row.event);
        EXPECT_EQ(nameOf(got.next), nameOf(row.next));
        EXPECT_EQ(nameOf(got.action), nameOf(row.action));
    }
    // Whatever arrives after the socket is torn down changes nothing.
    for (const E event : kEvents) {
        SCOPED_TRACE(describe(P::Closed, event));
        EXPECT_TRUE(seen.emplace(P::Closed, event).second);
        EXPECT_TRUE(isPossible(P::Closed, event));
        EXPECT_EQ(transition(P::Closed, event), (SocketTransition{P::Closed, A::None}));
    }
    for (const auto& [phase, event] : kImpossible) {
        SCOPED_TRACE(describe(phase, event));
        EXPECT_TRUE(seen.emplace(phase, event).second);
        EXPECT_FALSE(isPossible(phase, event));
        // A release build leaves such a socket as it is.
        EXPECT_EQ(transition(phase, event), (SocketTransition{phase, A::None}));
    }
    EXPECT_EQ(seen.size(), std::size(kPhases) * std::size(kEvents)) << "every pair is covered";
}

TEST(SocketPhaseTest, ClosesWriteTheirCodeOnceAndOnlyClosingEndsInTearDown) {
    // Every way into Closing sends a close frame; every way into Closed tears down, once.
    for (const auto& row : kTable) {
        SCOPED_TRACE(describe(row.phase, row.event));
        const bool closes = row.action == A::CloseGoingAway || row.action == A::ClosePolicy ||
                            row.action == A::CloseTooBig;
        EXPECT_EQ(closes, row.next == P::Closing && row.phase != P::Closing);
        EXPECT_EQ(row.action == A::TearDown, row.next == P::Closed);
    }
}

TEST(SocketPhaseDeathTest, ImpossiblePairsStopADebugBuild) {
    for (const auto& [phase, event] : kImpossible) {
        SCOPED_TRACE(describe(phase, event));
        EXPECT_DEBUG_DEATH(checkedTransition(phase, event), "cannot happen in this phase");
    }
    // A possible pair passes the check.
    EXPECT_EQ(checkedTransition(P::Open, E::ServerStops),
              (SocketTransition{P::Draining, A::WriteQueued}));
}

}  // namespace

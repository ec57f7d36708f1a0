// A page's socket's phases, its writes among them: every event in every phase, with the next
// phase, what the socket does and what its user is told; the pairs that cannot happen stop a
// debug build.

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
using orlix::bridge::SocketEnd;
using orlix::bridge::SocketEvent;
using orlix::bridge::SocketPhase;
using orlix::bridge::SocketTransition;
using orlix::bridge::transition;

using P = SocketPhase;
using E = SocketEvent;
using A = SocketAction;
using End = SocketEnd;

constexpr P kPhases[] = {P::Upgrading,       P::Open,
                         P::OpenWriteDue,    P::OpenWriting,
                         P::Draining,        P::DrainingWriteDue,
                         P::DrainingWriting, P::ClosingAfterWrite,
                         P::Closing,         P::Closed};
constexpr E kEvents[] = {E::Upgraded,       E::UpgradeFailed, E::ReadDone,     E::ReadFailed,
                         E::PeerClosed,     E::OutgoingReady, E::WriteDue,     E::WriteStarted,
                         E::NothingToWrite, E::WriteDone,     E::WriteFailed,  E::ServerStops,
                         E::Drained,        E::IdleTimeout,   E::SessionEnded, E::Refused,
                         E::FrameTooLarge,  E::CloseDone,     E::Aborted,      E::GraceOver};

struct Row {
    P phase;
    E event;
    P next;
    A action;
    End end = End::None;
};

// What a socket does, phase by phase.
const std::vector<Row> kTable = {
    // The upgrade's answer is being written: it completes, fails, or the socket goes at once.
    {P::Upgrading, E::Upgraded, P::Open, A::StartReading},
    {P::Upgrading, E::UpgradeFailed, P::Closed, A::TearDown, End::Broken},
    {P::Upgrading, E::ServerStops, P::Closed, A::TearDown, End::Broken},
    {P::Upgrading, E::Aborted, P::Closed, A::TearDown, End::Broken},
    {P::Upgrading, E::GraceOver, P::Closed, A::TearDown, End::Broken},
    // Open, nothing in flight: frames are handled; what becomes ready is written a little later,
    // in one frame; closes come with their codes.
    {P::Open, E::ReadDone, P::Open, A::None},
    {P::Open, E::OutgoingReady, P::OpenWriteDue, A::PostWrite},
    {P::Open, E::WriteStarted, P::OpenWriting, A::None},
    {P::Open, E::NothingToWrite, P::Open, A::None},
    {P::Open, E::ServerStops, P::Draining, A::DrainQueued},
    {P::Open, E::IdleTimeout, P::Closing, A::ClosePolicy, End::Orderly},
    {P::Open, E::SessionEnded, P::Closing, A::ClosePolicy, End::Orderly},
    {P::Open, E::Refused, P::Closing, A::ClosePolicy, End::Orderly},
    {P::Open, E::FrameTooLarge, P::Closing, A::CloseTooBig, End::Orderly},
    {P::Open, E::GraceOver, P::Closing, A::CloseGoingAway, End::Orderly},
    {P::Open, E::ReadFailed, P::Closed, A::TearDown, End::Broken},
    {P::Open, E::PeerClosed, P::Closed, A::TearDown, End::Broken},
    {P::Open, E::Aborted, P::Closed, A::TearDown, End::Broken},
    // A write is posted: its turn fills the frame; the stop's write does not wait for it.
    {P::OpenWriteDue, E::ReadDone, P::OpenWriteDue, A::None},
    {P::OpenWriteDue, E::OutgoingReady, P::OpenWriteDue, A::None},
    {P::OpenWriteDue, E::WriteDue, P::Open, A::WriteQueued},
    {P::OpenWriteDue, E::ServerStops, P::Draining, A::DrainQueued},
    {P::OpenWriteDue, E::IdleTimeout, P::Closing, A::ClosePolicy, End::Orderly},
    {P::OpenWriteDue, E::SessionEnded, P::Closing, A::ClosePolicy, End::Orderly},
    {P::OpenWriteDue, E::Refused, P::Closing, A::ClosePolicy, End::Orderly},
    {P::OpenWriteDue, E::FrameTooLarge, P::Closing, A::CloseTooBig, End::Orderly},
    {P::OpenWriteDue, E::GraceOver, P::Closing, A::CloseGoingAway, End::Orderly},
    {P::OpenWriteDue, E::ReadFailed, P::Closed, A::TearDown, End::Broken},
    {P::OpenWriteDue, E::PeerClosed, P::Closed, A::TearDown, End::Broken},
    {P::OpenWriteDue, E::Aborted, P::Closed, A::TearDown, End::Broken},
    // A frame in flight: its end writes what waits. A close that would wait behind it tears
    // the socket down instead (still an orderly end for the page's session), except the
    // stop's, which follows the frame.
    {P::OpenWriting, E::ReadDone, P::OpenWriting, A::None},
    {P::OpenWriting, E::OutgoingReady, P::OpenWriting, A::None},
    {P::OpenWriting, E::WriteDone, P::Open, A::WriteQueued},
    {P::OpenWriting, E::ServerStops, P::DrainingWriting, A::None},
    {P::OpenWriting, E::IdleTimeout, P::Closed, A::TearDown, End::Orderly},
    {P::OpenWriting, E::SessionEnded, P::Closed, A::TearDown, End::Orderly},
    {P::OpenWriting, E::Refused, P::Closed, A::TearDown, End::Orderly},
    {P::OpenWriting, E::FrameTooLarge, P::Closed, A::TearDown, End::Orderly},
    {P::OpenWriting, E::GraceOver, P::ClosingAfterWrite, A::None, End::Orderly},
    {P::OpenWriting, E::ReadFailed, P::Closed, A::TearDown, End::Broken},
    {P::OpenWriting, E::PeerClosed, P::Closed, A::TearDown, End::Broken},
    {P::OpenWriting, E::WriteFailed, P::Closed, A::TearDown, End::Broken},
    {P::OpenWriting, E::Aborted, P::Closed, A::TearDown, End::Broken},
    // Draining, nothing in flight: the page is still answered; once nothing waits and nothing
    // is owed, "going away". At the end of the grace only the page's own still go.
    {P::Draining, E::ReadDone, P::Draining, A::None},
    {P::Draining, E::OutgoingReady, P::DrainingWriteDue, A::PostWrite},
    {P::Draining, E::WriteDue, P::Draining, A::None},
    {P::Draining, E::WriteStarted, P::DrainingWriting, A::None},
    {P::Draining, E::NothingToWrite, P::Draining, A::None},
    {P::Draining, E::ServerStops, P::Draining, A::None},
    {P::Draining, E::Drained, P::Closing, A::CloseGoingAway, End::Orderly},
    {P::Draining, E::GraceOver, P::Draining, A::KeepOwnOnly},
    {P::Draining, E::IdleTimeout, P::Closing, A::ClosePolicy, End::Orderly},
    {P::Draining, E::SessionEnded, P::Closing, A::ClosePolicy, End::Orderly},
    {P::Draining, E::Refused, P::Closing, A::ClosePolicy, End::Orderly},
    {P::Draining, E::FrameTooLarge, P::Closing, A::CloseTooBig, End::Orderly},
    {P::Draining, E::ReadFailed, P::Closed, A::TearDown, End::Broken},
    {P::Draining, E::PeerClosed, P::Closed, A::TearDown, End::Broken},
    {P::Draining, E::Aborted, P::Closed, A::TearDown, End::Broken},
    {P::DrainingWriteDue, E::ReadDone, P::DrainingWriteDue, A::None},
    {P::DrainingWriteDue, E::OutgoingReady, P::DrainingWriteDue, A::None},
    {P::DrainingWriteDue, E::WriteDue, P::Draining, A::DrainQueued},
    {P::DrainingWriteDue, E::ServerStops, P::DrainingWriteDue, A::None},
    {P::DrainingWriteDue, E::Drained, P::Closing, A::CloseGoingAway, End::Orderly},
    {P::DrainingWriteDue, E::GraceOver, P::DrainingWriteDue, A::KeepOwnOnly},
    {P::DrainingWriteDue, E::IdleTimeout, P::Closing, A::ClosePolicy, End::Orderly},
    {P::DrainingWriteDue, E::SessionEnded, P::Closing, A::ClosePolicy, End::Orderly},
    {P::DrainingWriteDue, E::Refused, P::Closing, A::ClosePolicy, End::Orderly},
    {P::DrainingWriteDue, E::FrameTooLarge, P::Closing, A::CloseTooBig, End::Orderly},
    {P::DrainingWriteDue, E::ReadFailed, P::Closed, A::TearDown, End::Broken},
    {P::DrainingWriteDue, E::PeerClosed, P::Closed, A::TearDown, End::Broken},
    {P::DrainingWriteDue, E::Aborted, P::Closed, A::TearDown, End::Broken},
    {P::DrainingWriting, E::ReadDone, P::DrainingWriting, A::None},
    {P::DrainingWriting, E::OutgoingReady, P::DrainingWriting, A::None},
    {P::DrainingWriting, E::WriteDue, P::DrainingWriting, A::None},
    {P::DrainingWriting, E::ServerStops, P::DrainingWriting, A::None},
    {P::DrainingWriting, E::WriteDone, P::Draining, A::DrainQueued},
    {P::DrainingWriting, E::Drained, P::ClosingAfterWrite, A::None, End::Orderly},
    {P::DrainingWriting, E::GraceOver, P::DrainingWriting, A::KeepOwnOnly},
    {P::DrainingWriting, E::IdleTimeout, P::Closed, A::TearDown, End::Orderly},
    {P::DrainingWriting, E::SessionEnded, P::Closed, A::TearDown, End::Orderly},
    {P::DrainingWriting, E::Refused, P::Closed, A::TearDown, End::Orderly},
    {P::DrainingWriting, E::FrameTooLarge, P::Closed, A::TearDown, End::Orderly},
    {P::DrainingWriting, E::ReadFailed, P::Closed, A::TearDown, End::Broken},
    {P::DrainingWriting, E::PeerClosed, P::Closed, A::TearDown, End::Broken},
    {P::DrainingWriting, E::WriteFailed, P::Closed, A::TearDown, End::Broken},
    {P::DrainingWriting, E::Aborted, P::Closed, A::TearDown, End::Broken},
    // The stop's close waits for the frame in flight: it completes, or the connection broke.
    {P::ClosingAfterWrite, E::ReadDone, P::ClosingAfterWrite, A::None},
    {P::ClosingAfterWrite, E::ReadFailed, P::ClosingAfterWrite, A::None},
    {P::ClosingAfterWrite, E::PeerClosed, P::ClosingAfterWrite, A::None},
    {P::ClosingAfterWrite, E::OutgoingReady, P::ClosingAfterWrite, A::None},
    {P::ClosingAfterWrite, E::WriteDue, P::ClosingAfterWrite, A::None},
    {P::ClosingAfterWrite, E::ServerStops, P::ClosingAfterWrite, A::None},
    {P::ClosingAfterWrite, E::IdleTimeout, P::ClosingAfterWrite, A::None},
    {P::ClosingAfterWrite, E::SessionEnded, P::ClosingAfterWrite, A::None},
    {P::ClosingAfterWrite, E::Refused, P::ClosingAfterWrite, A::None},
    {P::ClosingAfterWrite, E::GraceOver, P::ClosingAfterWrite, A::None},
    {P::ClosingAfterWrite, E::WriteDone, P::Closing, A::CloseGoingAway},
    {P::ClosingAfterWrite, E::WriteFailed, P::Closed, A::TearDown},
    {P::ClosingAfterWrite, E::Aborted, P::Closed, A::TearDown},
    // Closing: the close handshake goes on whatever else arrives, until it ends or is cut.
    {P::Closing, E::ReadDone, P::Closing, A::None},
    {P::Closing, E::ReadFailed, P::Closing, A::None},
    {P::Closing, E::PeerClosed, P::Closing, A::None},
    {P::Closing, E::OutgoingReady, P::Closing, A::None},
    {P::Closing, E::WriteDue, P::Closing, A::None},
    {P::Closing, E::ServerStops, P::Closing, A::None},
    {P::Closing, E::IdleTimeout, P::Closing, A::None},
    {P::Closing, E::SessionEnded, P::Closing, A::None},
    {P::Closing, E::Refused, P::Closing, A::None},
    {P::Closing, E::GraceOver, P::Closing, A::None},
    {P::Closing, E::CloseDone, P::Closed, A::TearDown},
    {P::Closing, E::Aborted, P::Closed, A::TearDown},
};

// Pairs the socket's own code never produces.
const std::vector<std::pair<P, E>> kImpossible = {
    // Before the upgrade's answer nothing is read, written, closed or attached.
    {P::Upgrading, E::ReadDone},
    {P::Upgrading, E::ReadFailed},
    {P::Upgrading, E::PeerClosed},
    {P::Upgrading, E::OutgoingReady},
    {P::Upgrading, E::WriteDue},
    {P::Upgrading, E::WriteStarted},
    {P::Upgrading, E::NothingToWrite},
    {P::Upgrading, E::WriteDone},
    {P::Upgrading, E::WriteFailed},
    {P::Upgrading, E::Drained},
    {P::Upgrading, E::IdleTimeout},
    {P::Upgrading, E::SessionEnded},
    {P::Upgrading, E::Refused},
    {P::Upgrading, E::FrameTooLarge},
    {P::Upgrading, E::CloseDone},
    // Open: no post is pending unless a write is due, no write unless one is in flight; a
    // frame is filled only on a write's turn; drained is the stop's; no close was sent.
    {P::Open, E::Upgraded},
    {P::Open, E::UpgradeFailed},
    {P::Open, E::WriteDue},
    {P::Open, E::WriteDone},
    {P::Open, E::WriteFailed},
    {P::Open, E::Drained},
    {P::Open, E::CloseDone},
    {P::OpenWriteDue, E::Upgraded},
    {P::OpenWriteDue, E::UpgradeFailed},
    {P::OpenWriteDue, E::WriteStarted},
    {P::OpenWriteDue, E::NothingToWrite},
    {P::OpenWriteDue, E::WriteDone},
    {P::OpenWriteDue, E::WriteFailed},
    {P::OpenWriteDue, E::Drained},
    {P::OpenWriteDue, E::CloseDone},
    {P::OpenWriting, E::Upgraded},
    {P::OpenWriting, E::UpgradeFailed},
    {P::OpenWriting, E::WriteDue},
    {P::OpenWriting, E::WriteStarted},
    {P::OpenWriting, E::NothingToWrite},
    {P::OpenWriting, E::Drained},
    {P::OpenWriting, E::CloseDone},
    {P::Draining, E::Upgraded},
    {P::Draining, E::UpgradeFailed},
    {P::Draining, E::WriteDone},
    {P::Draining, E::WriteFailed},
    {P::Draining, E::CloseDone},
    {P::DrainingWriteDue, E::Upgraded},
    {P::DrainingWriteDue, E::UpgradeFailed},
    {P::DrainingWriteDue, E::WriteStarted},
    {P::DrainingWriteDue, E::NothingToWrite},
    {P::DrainingWriteDue, E::WriteDone},
    {P::DrainingWriteDue, E::WriteFailed},
    {P::DrainingWriteDue, E::CloseDone},
    {P::DrainingWriting, E::Upgraded},
    {P::DrainingWriting, E::UpgradeFailed},
    {P::DrainingWriting, E::WriteStarted},
    {P::DrainingWriting, E::NothingToWrite},
    {P::DrainingWriting, E::CloseDone},
    // Closing: no frame is handled or filled, and only the stop's close waits for a write.
    {P::ClosingAfterWrite, E::Upgraded},
    {P::ClosingAfterWrite, E::UpgradeFailed},
    {P::ClosingAfterWrite, E::WriteStarted},
    {P::ClosingAfterWrite, E::NothingToWrite},
    {P::ClosingAfterWrite, E::Drained},
    {P::ClosingAfterWrite, E::FrameTooLarge},
    {P::ClosingAfterWrite, E::CloseDone},
    {P::Closing, E::Upgraded},
    {P::Closing, E::UpgradeFailed},
    {P::Closing, E::WriteStarted},
    {P::Closing, E::NothingToWrite},
    {P::Closing, E::WriteDone},
    {P::Closing, E::WriteFailed},
    {P::Closing, E::Drained},
    {P::Closing, E::FrameTooLarge},
};

// What each action that ends in an event of its own may end in.
std::vector<E> followOnsOf(A action) {
    switch (action) {
        case A::WriteQueued:
            return {E::WriteStarted, E::NothingToWrite};
        case A::DrainQueued:
            return {E::WriteStarted, E::NothingToWrite, E::Drained};
        case A::KeepOwnOnly:
            return {E::OutgoingReady, E::Drained};
        default:
            return {};
    }
}

bool readsFrames(P phase) {
    return phase == P::Open || phase == P::OpenWriteDue || phase == P::OpenWriting ||
           phase == P::Draining || phase == P::DrainingWriteDue || phase == P::DrainingWriting;
}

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
        EXPECT_EQ(nameOf(got.end), nameOf(row.end));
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
    for (const P phase : kPhases) {
        EXPECT_EQ(orlix::bridge::isLive(phase), readsFrames(phase)) << nameOf(phase);
    }
}

TEST(SocketPhaseTest, AnActionsOwnEventIsPossibleWhereTheActionLeavesTheSocket) {
    // The stepping loop takes it next: an impossible one would stop a debug build there.
    for (const auto& row : kTable) {
        for (const E followOn : followOnsOf(row.action)) {
            SCOPED_TRACE(describe(row.phase, row.event) + " then " + std::string(nameOf(followOn)));
            EXPECT_TRUE(isPossible(row.next, followOn));
        }
    }
}

TEST(SocketPhaseTest, TheUserHearsOnceThatTheSocketEnds) {
    // Told when it leaves the upgrade or a live phase for a closing or closed one, and only
    // then: orderly with a close frame on its way or cut off by the server, else broken.
    for (const auto& row : kTable) {
        SCOPED_TRACE(describe(row.phase, row.event));
        const bool wasLive = row.phase == P::Upgrading || readsFrames(row.phase);
        const bool isLive = row.next == P::Upgrading || readsFrames(row.next);
        EXPECT_EQ(row.end != End::None, wasLive && !isLive);
        if (row.next == P::Closing || row.next == P::ClosingAfterWrite) {
            EXPECT_NE(row.end, End::Broken);
        }
    }
}

TEST(SocketPhaseTest, ClosesWriteTheirCodeOnceAndOnlyClosingEndsInTearDown) {
    // Every way into Closing sends a close frame; every way into Closed tears down, once.
    for (const auto& row : kTable) {
        SCOPED_TRACE(describe(row.phase, row.event));
        const bool closes = row.action == A::CloseGoingAway || row.action == A::ClosePolicy ||
                            row.action == A::CloseTooBig;
        EXPECT_EQ(closes, row.next == P::Closing && row.phase != P::Closing);
        EXPECT_EQ(row.action == A::TearDown, row.next == P::Closed);
        // Nothing is written behind a close, and a close is never sent behind a write.
        const bool writes = row.action == A::WriteQueued || row.action == A::DrainQueued ||
                            row.action == A::PostWrite;
        EXPECT_FALSE(writes && !readsFrames(row.next));
        EXPECT_FALSE(closes && (row.phase == P::OpenWriting || row.phase == P::DrainingWriting));
    }
}

TEST(SocketPhaseDeathTest, ImpossiblePairsStopADebugBuild) {
    for (const auto& [phase, event] : kImpossible) {
        SCOPED_TRACE(describe(phase, event));
        EXPECT_DEBUG_DEATH(checkedTransition(phase, event), "cannot happen in this phase");
    }
    // A possible pair passes the check.
    EXPECT_EQ(checkedTransition(P::Open, E::ServerStops),
              (SocketTransition{P::Draining, A::DrainQueued}));
}

}  // namespace

#pragma once

// The life of a page's WebSocket as one small state machine: each event that reaches a socket
// in each phase gives the next phase and what the socket writes. A pair that cannot happen (a
// write completing on a socket that never wrote, say) is a fault of the socket's own code: a
// debug build stops there, a release build leaves the phase as it is and does nothing.
//
//   Upgrading ──upgraded──▶ Open ──server stops──▶ Draining ──drained──▶ Closing ──closed──▶ Closed
//       │                    │ idle, session ended, refused, frame too large, grace over ─▶ Closing
//       └──failed, stop──────┴── read or write failed, peer closed, aborted ───────────▶ Closed
//
// Pure functions: safe on any thread.

#include <cstdint>
#include <string_view>

namespace orlix::bridge {

enum class SocketPhase : std::uint8_t {
    Upgrading,  // the WebSocket upgrade's answer is being written
    Open,       // reading frames, writing what is queued
    Draining,   // the server stops: what is queued goes out, then a "going away" close
    Closing,    // a close frame is on its way; waiting for the close handshake to finish
    Closed,     // torn down; completions still arriving are ignored
};

enum class SocketEvent : std::uint8_t {
    Upgraded,       // the upgrade's answer was written
    UpgradeFailed,  // it could not be
    ReadDone,       // a whole frame arrived
    ReadFailed,     // the connection broke, or a deadline passed
    PeerClosed,     // the peer's close frame arrived (the library answers it)
    WriteDone,      // a batch frame was written
    WriteFailed,
    ServerStops,    // the server's orderly stop
    Drained,        // nothing is left to write (noticed while draining)
    IdleTimeout,    // no page's session came to the socket in time
    SessionEnded,   // the page's session ended and closes its socket
    Refused,        // the connection presented wrong tokens too often
    FrameTooLarge,  // a frame outgrew the bound
    CloseDone,      // the close handshake finished
    Aborted,        // the server tears the socket down at once
    GraceOver,      // the stop's grace has passed: "going away" once the frame in flight is out
};

enum class SocketAction : std::uint8_t {
    None,
    StartReading,    // and arm what an open socket needs
    WriteQueued,     // write whatever waits, as one batch frame
    CloseGoingAway,  // close frame 1001
    ClosePolicy,     // close frame 1008 (idle, the session ended, refused)
    CloseTooBig,     // close frame 1009
    TearDown,        // close the TCP connection now, nothing more is written
};

struct SocketTransition {
    SocketPhase next;
    SocketAction action;
    friend bool operator==(const SocketTransition&, const SocketTransition&) = default;
};

// The transition; {phase, None} for a pair that cannot happen (see isPossible()).
SocketTransition transition(SocketPhase phase, SocketEvent event);
// Whether `event` can reach a socket in `phase`.
bool isPossible(SocketPhase phase, SocketEvent event);
// transition(), stopping a debug build on an impossible pair.
SocketTransition checkedTransition(SocketPhase phase, SocketEvent event);

std::string_view nameOf(SocketPhase phase);
std::string_view nameOf(SocketEvent event);
std::string_view nameOf(SocketAction action);

}  // namespace orlix::bridge

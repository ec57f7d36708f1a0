#pragma once

// The life of a page's WebSocket as one small state machine: each event that reaches a socket
// in each phase gives the next phase, what the socket does, and whether its user is told that
// the socket ends. The phase is the socket's whole state, its writes included: whether a write
// is due, a frame in flight, or the stop's close waiting behind that frame. A pair that cannot
// happen (a write completing on a socket that never wrote, say) is a fault of the socket's own
// code: a debug build stops there, a release build leaves the phase as it is and does nothing.
//
//   Upgrading ──upgraded──▶ Open ──server stops──▶ Draining ──drained──▶ Closing ──closed──▶ Closed
//       │                    │ idle, session ended, refused, frame too large, grace over ─▶ Closing
//       │                    └ grace over, a frame in flight ─▶ ClosingAfterWrite ─▶ Closing
//       └──failed, stop──────┴── read or write failed, peer closed, aborted ───────────▶ Closed
//
// Open and Draining each come in three: nothing to write, a write due (posted, so that what
// else becomes ready in the same turn shares its frame), a frame in flight.
//
// Some actions end in an event of their own (a frame was filled and its write started, nothing
// waited, the socket drained): the socket takes it next, through the table, so that no action
// moves the phase itself.
//
// Pure functions: safe on any thread.

#include <cstdint>
#include <string_view>

namespace orlix::bridge {

enum class SocketPhase : std::uint8_t {
    Upgrading,          // the WebSocket upgrade's answer is being written
    Open,               // reading frames; nothing being written
    OpenWriteDue,       // a write is posted: what waits goes out in one frame
    OpenWriting,        // a frame is being written
    Draining,           // the server stops: what is queued goes out, then a "going away" close
    DrainingWriteDue,   // the same, a write posted
    DrainingWriting,    // the same, a frame being written
    ClosingAfterWrite,  // the stop's close: written once the frame in flight is out
    Closing,            // a close frame is on its way; waiting for the close handshake to finish
    Closed,             // torn down; completions still arriving are ignored
};

enum class SocketEvent : std::uint8_t {
    Upgraded,        // the upgrade's answer was written
    UpgradeFailed,   // it could not be
    ReadDone,        // a whole frame arrived
    ReadFailed,      // the connection broke, or a deadline passed
    PeerClosed,      // the peer's close frame arrived (the library answers it)
    OutgoingReady,   // the user has something to write
    WriteDue,        // a posted write's turn came
    WriteStarted,    // a frame was filled and is being written (after WriteQueued, DrainQueued)
    NothingToWrite,  // nothing waited to be written (after WriteQueued, DrainQueued)
    WriteDone,       // a batch frame was written
    WriteFailed,
    ServerStops,    // the server's orderly stop
    Drained,        // nothing more is to be written but the frame in flight (while draining)
    IdleTimeout,    // no page's session came to the socket in time
    SessionEnded,   // the page's session ended and closes its socket
    Refused,        // the connection presented wrong tokens too often
    FrameTooLarge,  // a frame outgrew the bound
    CloseDone,      // the close handshake finished
    Aborted,        // the server tears the socket down at once
    GraceOver,      // the stop's grace has passed: "going away" once the page's own are out
};

enum class SocketAction : std::uint8_t {
    None,
    StartReading,    // and arm what an open socket needs
    PostWrite,       // a write later in this turn (WriteDue)
    WriteQueued,     // write whatever waits as one batch frame: WriteStarted or NothingToWrite
    DrainQueued,     // the same while draining, or Drained once nothing waits nor is owed
    KeepOwnOnly,     // drop what waits but the page's own: OutgoingReady, or Drained if none
    CloseGoingAway,  // close frame 1001
    ClosePolicy,     // close frame 1008 (idle, the session ended, refused)
    CloseTooBig,     // close frame 1009
    TearDown,        // close the TCP connection now, nothing more is written
};

// What the socket's user is told when a transition ends the socket: nothing (it goes on, or
// it had ended before), an orderly end (the server closes it: the page's session ends with
// it), or a broken one (the session waits for its page to come back).
enum class SocketEnd : std::uint8_t { None, Orderly, Broken };

struct SocketTransition {
    SocketPhase next;
    SocketAction action = SocketAction::None;
    SocketEnd end = SocketEnd::None;
    friend bool operator==(const SocketTransition&, const SocketTransition&) = default;
};

// The transition; {phase, None} for a pair that cannot happen (see isPossible()).
SocketTransition transition(SocketPhase phase, SocketEvent event);
// Whether `event` can reach a socket in `phase`.
bool isPossible(SocketPhase phase, SocketEvent event);
// transition(), stopping a debug build on an impossible pair.
SocketTransition checkedTransition(SocketPhase phase, SocketEvent event);
// Whether the socket reads and handles the page's frames in `phase` (Open and Draining).
bool isLive(SocketPhase phase);

std::string_view nameOf(SocketPhase phase);
std::string_view nameOf(SocketEvent event);
std::string_view nameOf(SocketAction action);
std::string_view nameOf(SocketEnd end);

}  // namespace orlix::bridge

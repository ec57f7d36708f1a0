#pragma once

// The life of a page's long-polling link (PollingSocket) as one small state machine, in the
// shape of a WebSocket's (SocketPhase): each event in each phase gives the next phase, what the
// link does and what its user is told. A pair that cannot happen stops a debug build; a release
// build leaves the phase as it is.
//
//   Open ──outgoing ready──▶ FlushPosted ──its turn (flush)──▶ Open
//     └─────────┴── closed, refused, grace over, a held connect dropped, aborted ──▶ Ended
//
// Pure functions: safe on any thread.

#include <cstdint>
#include <string_view>

#include "bridge/transport/SocketPhase.hpp"

namespace orlix::bridge {

enum class PollingPhase : std::uint8_t {
    Open,         // its requests are handed up and answered as their answers become ready
    FlushPosted,  // answers are due: posted, so that what becomes ready this turn shares them
    Ended,        // every open request was answered; a request arriving now is answered empty
};

enum class PollingEvent : std::uint8_t {
    OutgoingReady,   // the user has something to send
    FlushTurn,       // the posted flush's turn came
    IdleTimeout,     // the layer above closes the link: no session came in time
    SessionEnded,    // the page's session ended
    Refused,         // the link presented wrong tokens too often
    GraceOver,       // the stop's grace has passed
    OwnKept,         // only the page's own messages wait now (after KeepOwnOnly)
    ConnectDropped,  // the connection of a request holding a connect closed first
    Aborted,         // the server ends the link at once
};

enum class PollingAction : std::uint8_t {
    None,
    PostFlush,    // a flush later in this turn (FlushTurn)
    Flush,        // answers every request that has something waiting for it
    KeepOwnOnly,  // drops what waits but the page's own: OwnKept
    AnswerAll,    // answers every open request with what waits, each closing its connection
    CloseAll,     // answers every open request empty, each closing its connection
};

struct PollingTransition {
    PollingPhase next;
    PollingAction action = PollingAction::None;
    SocketEnd end = SocketEnd::None;  // what the user is told, as for a WebSocket
    friend bool operator==(const PollingTransition&, const PollingTransition&) = default;
};

// The transition; {phase, None} for a pair that cannot happen (see isPossible()).
PollingTransition transition(PollingPhase phase, PollingEvent event);
bool isPossible(PollingPhase phase, PollingEvent event);
// transition(), stopping a debug build on an impossible pair.
PollingTransition checkedTransition(PollingPhase phase, PollingEvent event);

std::string_view nameOf(PollingPhase phase);
std::string_view nameOf(PollingEvent event);
std::string_view nameOf(PollingAction action);

}  // namespace orlix::bridge

#pragma once

// The life of one HTTP connection (HttpConnection) as one small state machine, in the shape of
// a page's WebSocket's (SocketPhase): each event in each phase gives the next phase and what
// the connection does. A pair that cannot happen stops a debug build; a release build leaves
// the phase as it is.
//
//   Reading ──answered──▶ Answering ──written──▶ Reading      (──written, last──▶ Draining)
//      │ ──a route waits──▶ AwaitingRoute ──answered──▶ Answering
//      │ ──long-polling──▶ AwaitingLink ──the link answers──▶ AnsweringPoll ──written──▶ Reading
//      │                        └─ the server stops ─▶ …ToClose: the answer is the last
//      │ ──plain HTTP on the TLS port──▶ RefusingPlainHttp ──written──▶ Draining
//      └──upgraded──▶ HandedOver       every other phase ──ended (error, abort, drained)──▶ Closed
//
// Pure functions: safe on any thread.

#include <cstdint>
#include <string_view>

namespace orlix::bridge {

enum class HttpPhase : std::uint8_t {
    Reading,               // a request's head and body (over TLS: its handshake first)
    RefusingPlainHttp,     // TLS port, plain HTTP: the 400 naming the https:// address goes out
    Answering,             // a response is being written
    AwaitingRoute,         // a route's answer waits for its token's turn; nothing is read
    AwaitingLink,          // a long-polling request waits for its link's answer; nothing is read
    AnsweringPoll,         // the link's answer is being written
    AwaitingLinkToClose,   // the same, the server stopping: the connection closes after it
    AnsweringPollToClose,  // the link's last answer is being written
    Draining,              // refused: nothing more is sent; what the peer sends is dropped
    HandedOver,            // the stream went on to a page's WebSocket
    Closed,                // closed; completions still arriving are ignored
};

enum class HttpEvent : std::uint8_t {
    Answered,          // a response is to be written
    PlainHttpRefused,  // a plain HTTP request on the TLS port is to be answered 400
    RouteWaits,        // a request went to one of the server's routes, which may answer later
    LinkWaits,         // a long-polling request went to its link, which answers later
    LinkAnswers,       // the link answers the request
    Written,           // a response was written; the connection goes on
    WrittenLast,       // a response was written that ends the connection
    Upgraded,          // the stream goes on to a page's WebSocket
    ServerStops,       // the server's orderly stop
    GraceOver,         // the stop's grace has passed
    LinkDone,          // the link had its turn at the end of the grace (after AskLink)
    Ended,             // read or write failed, drained, aborted or closed unanswered
};

enum class HttpAction : std::uint8_t {
    None,
    ReadRequest,        // the next request
    ReadAfterPoll,      // between requests it is nobody's page again: the owner is told
    HoldSelf,           // nothing else holds a connection whose route's answer waits
    ReleaseHold,        // the route's answer came: its write holds the connection
    AskLink,            // the link answers its requests now and ends: LinkDone
    DrainThenClose,     // stop sending, drop what comes (over TLS: end the session), close
    DrainTcpThenClose,  // the same on the TCP connection below (no TLS session was made)
    Close,              // close (a handed-over stream stays open) and tell the owner
};

struct HttpTransition {
    HttpPhase next;
    HttpAction action = HttpAction::None;
    friend bool operator==(const HttpTransition&, const HttpTransition&) = default;
};

// The transition; {phase, None} for a pair that cannot happen (see isPossible()).
HttpTransition transition(HttpPhase phase, HttpEvent event);
bool isPossible(HttpPhase phase, HttpEvent event);
// transition(), stopping a debug build on an impossible pair.
HttpTransition checkedTransition(HttpPhase phase, HttpEvent event);
// Whether the connection is over: closed, or its stream handed over.
bool isOver(HttpPhase phase);

std::string_view nameOf(HttpPhase phase);
std::string_view nameOf(HttpEvent event);
std::string_view nameOf(HttpAction action);

}  // namespace orlix::bridge

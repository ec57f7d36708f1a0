#pragma once

// Which of the messages that wait for a long-polling page one of its requests carries in its
// answer, by what each message is to the link: the answer to a /meta/connect (which pairs with a
// request holding one), a reply to one of the page's messages, or anything else (deliveries).
//
// A request holding a connect gets what waits up to and including the next connect answer
// (replies among them only when no other request is open to carry them); when none waits, its
// connect is not held (the session ended, or it never got one), so once its frame is handled it
// gets everything that waits, unless a connect is held for it after all. Any other request gets
// replies only, as many as it sent, and waits while fewer are there and more may come.
//
// Pure: no sockets, no state. The io_context thread calls it, from the page's connection.

#include <cstddef>
#include <vector>

namespace orlix::bridge {

struct ResponseLane;

enum class PollRole {
    ConnectAnswer,  // the answer to a /meta/connect
    Reply,          // the answer to any other of the page's messages (a handshake's too)
    Other,          // a delivery
};

// What the answer's choice depends on besides the lane and the messages.
struct PollAnswerState {
    bool connectHeld = false;         // the page's session holds a connect
    bool moreRepliesMayCome = false;  // a reply is still being worked on
};

// The positions (ascending) of `waiting` that an answer of `lane` carries; none while it is to
// wait.
std::vector<std::size_t> choosePollAnswer(const ResponseLane& lane,
                                          const std::vector<PollRole>& waiting,
                                          PollAnswerState state);

// Whether a reply waits that only a connect's answer can carry.
bool repliesWait(const std::vector<PollRole>& waiting);

}  // namespace orlix::bridge

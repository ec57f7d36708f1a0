#pragma once

// A place of its own where a subscriber has the bus run its handler calls, instead of the bus's
// delivery thread: the program's WebSocket bridge names its io thread, so that a publication
// reaches a page's socket with one hand-off (publisher → io thread) rather than two
// (publisher → delivery thread → io thread).
//
// Who calls it: the message bus, on a publisher's thread (any thread) or on the executor's own
// thread, once for each batch of messages that one subscription has waiting; several
// subscriptions, and so several threads, may call post() at the same time.
//
// Contract: post() never runs the task inside the call. It runs it later, exactly once, on a
// thread of the executor's choosing, and returns true; or it refuses it (the executor has
// ended) and returns false, and the bus then drops the messages the task was for. The bus
// itself keeps one subscription's calls one at a time and in publication order, so an executor
// with several threads is fine. A task the executor accepts and later destroys without running
// leaves that subscription's messages waiting until the subscription is closed.

#include <functional>

namespace connector::message_service {

class Executor {
  public:
    using Task = std::function<void()>;

    virtual ~Executor() = default;
    virtual bool post(Task task) = 0;
};

}  // namespace connector::message_service

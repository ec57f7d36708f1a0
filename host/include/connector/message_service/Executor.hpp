#pragma once

// A place of its own where a subscriber has the bus run its handler calls, instead of the bus's
// delivery thread: the program's WebSocket bridge names its io thread, so that a publication
// reaches a page's socket with one hand-off (publisher → io thread) rather than two
// (publisher → delivery thread → io thread).
//
// Who calls it: the message bus, on a publisher's thread (any thread), once for each message
// that reaches one of the subscriber's subscriptions, with the bus's lock held, so that the
// executor's order is the bus's publication order.
//
// Contract: an executor is serial: it runs its tasks one at a time, in the order posted (one
// thread, or a strand of several). post() never runs the task inside the call and never calls
// into the bus; it returns true and runs the task later, exactly once, or destroys it unrun
// when the executor ends (the message is then dropped); or it refuses the task (the executor
// has ended) and returns false, and the message is dropped at once. A task is small and kept in
// place (InlineTask), so a post allocates nothing of the bus's own.

#include "orlix/host/InlineTask.hpp"

namespace connector::message_service {

class Executor {
  public:
    using Task = orlix::host::InlineTask;

    virtual ~Executor() = default;
    virtual bool post(Task task) = 0;
};

}  // namespace connector::message_service

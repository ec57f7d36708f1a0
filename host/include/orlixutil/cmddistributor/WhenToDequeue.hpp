#pragma once

// When the command distributor takes a request off the main thread's queue and runs it.
namespace orlixutil::cmddistributor {

enum class WhenToDequeue : int {
    // Issued on the main thread, the request runs at once, before enqueueWithFuture returns;
    // issued on any other thread, it is queued as with InQueueOrder.
    Immediately = 0,
    // The request is queued at the end of the main thread's queue and runs when the main thread
    // reaches it, from its own loop or from a nested wait, including a wait on the request's own
    // future. This is what lets the main thread issue a request and then wait for it.
    InQueueOrder = 1,
};

}  // namespace orlixutil::cmddistributor

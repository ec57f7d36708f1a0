#pragma once

namespace orlix::host {

// Starts and stops the stand-in host as a whole.
//
// start() designates the calling thread as the main thread, starts the worker pool and the
// message bus. stop() ends them in order: the worker pool (finishing its queued tasks), the
// message bus (delivering what was already published to its delivery thread's subscriptions;
// what an executor's subscription already holds is left to that executor), then the
// main-thread queue (dropping what is still queued). After stop() no host thread is left running;
// start() may be called again, which tests do once per test.
//
// Both are called on the thread that is to be (or was) the main thread.
void start();
void stop();
bool isRunning();

}  // namespace orlix::host

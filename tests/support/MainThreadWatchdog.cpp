/*
 * A helper thread sleeps until cancel() sets done_ or the limit passes, and only in the second
 * case stops the main-thread queue; mutex_ guards both flags.
 */
#include "support/MainThreadWatchdog.hpp"

#include "orlix/host/MainThread.hpp"

namespace orlix::testing {

MainThreadWatchdog::MainThreadWatchdog(std::chrono::seconds limit)
    : thread_([this, limit] {
        std::unique_lock lock(mutex_);
        if (!cancelled_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            orlix::host::MainThread::instance().stop();
        }
    }) {}

MainThreadWatchdog::~MainThreadWatchdog() {
    cancel();
}

bool MainThreadWatchdog::cancel() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cancelled_.notify_all();
    if (thread_.joinable()) {
        // Joined without mutex_, which the thread needs to wake; afterwards fired_ is final.
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    return fired_;
}

}  // namespace orlix::testing

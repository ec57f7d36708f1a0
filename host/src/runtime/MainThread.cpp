#include "orlix/host/MainThread.hpp"

#include <stdexcept>
#include <string>

#include "runtime/HostLog.hpp"

namespace orlix::host {

MainThread& MainThread::instance() {
    static MainThread mainThread;
    return mainThread;
}

void MainThread::bindToCurrentThread() {
    std::lock_guard lock(mutex_);
    owner_ = std::this_thread::get_id();
    open_ = true;
}

bool MainThread::isMainThread() const {
    std::lock_guard lock(mutex_);
    return open_ && owner_ == std::this_thread::get_id();
}

bool MainThread::post(Task task) {
    bool sleeping = false;
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            return false;
        }
        queue_.push({++posted_, std::move(task)});
        sleeping = sleeping_;
    }
    notifySleeper(sleeping);
    return true;
}

void MainThread::notifySleeper(bool sleeping) {
    if (sleeping) {
        changed_.notify_one();  // the designated thread is the only one that sleeps here
    }
}

void MainThread::requireMainThread(const char* function) const {
    if (!isMainThread()) {
        throw std::logic_error(std::string("orlix::host::MainThread::") + function +
                               " may run only on the main thread");
    }
}

bool MainThread::takeFront(unsigned long long last, Task& task) {
    if (!open_ || queue_.empty() || queue_.front().sequence > last) {
        return false;
    }
    task = std::move(queue_.pop().task);
    return true;
}

void MainThread::runGuarded(Task& task) noexcept {
    try {
        task();
    } catch (const std::exception& e) {
        detail::logHostError("orlix.host", std::string("a main-thread task threw: ") + e.what());
    } catch (...) {
        detail::logHostError("orlix.host", "a main-thread task threw a non-standard exception");
    }
    task = nullptr;  // its captures go now, still on the main thread
}

std::size_t MainThread::runPending() {
    requireMainThread("runPending");
    // The batch is "everything posted so far", taken one task at a time from the shared queue,
    // so that a task of the batch that waits (a nested loop) can run the ones behind it.
    unsigned long long last = 0;
    {
        std::lock_guard lock(mutex_);
        last = posted_;
    }
    std::size_t ran = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (!takeFront(last, task)) {
                break;  // done, or stop() was called by a task and dropped the rest
            }
        }
        runGuarded(task);
        ++ran;
    }
    return ran;
}

bool MainThread::runOne(Clock::duration wait) {
    requireMainThread("runOne");
    const auto now = Clock::now();
    // Saturated: a wait of Clock::duration::max() must not wrap around to the past.
    return runOneBefore(
        wait >= Clock::time_point::max() - now ? Clock::time_point::max() : now + wait,
        wakeupsSoFar());
}

unsigned long MainThread::wakeupsSoFar() const {
    std::lock_guard lock(mutex_);
    return wakeups_;
}

bool MainThread::runOneBefore(Clock::time_point deadline, unsigned long seen) {
    // A far deadline is slept towards in steps of this length, where the clock's conversions
    // to the system's time cannot overflow; an hour is no tick.
    constexpr auto longestSleep = std::chrono::hours(1);
    Task task;
    {
        std::unique_lock lock(mutex_);
        const auto ready = [&] { return !queue_.empty() || !open_ || wakeups_ != seen; };
        for (auto now = Clock::now(); !ready() && now < deadline; now = Clock::now()) {
            sleeping_ = true;
            changed_.wait_until(lock,
                                deadline - now > longestSleep ? now + longestSleep : deadline);
            sleeping_ = false;
        }
        if (!takeFront(posted_, task)) {
            return false;
        }
    }
    runGuarded(task);
    return true;
}

bool MainThread::runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    return runUntil(done, deadline, Clock::duration::max());
}

bool MainThread::runUntil(const std::function<bool()>& done, Clock::time_point deadline,
                          Clock::duration recheck) {
    requireMainThread("runUntil");
    for (;;) {
        // Read before `done()`: a wake() for a completion that `done()` just missed ends the
        // sleep that follows.
        const unsigned long seen = wakeupsSoFar();
        if (done()) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline || isStopped()) {
            return done();
        }
        runOneBefore(deadline - now > recheck ? now + recheck : deadline, seen);
    }
}

void MainThread::wake() {
    bool sleeping = false;
    {
        std::lock_guard lock(mutex_);
        ++wakeups_;
        sleeping = sleeping_;
    }
    notifySleeper(sleeping);
}

void MainThread::stop() {
    TaskRing<Queued> dropped;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        dropped.swap(queue_);
    }
    changed_.notify_one();
    // `dropped` is destroyed here, outside the lock: a task's captures may post again.
}

bool MainThread::isStopped() const {
    std::lock_guard lock(mutex_);
    return !open_;
}

}  // namespace orlix::host

#include "orlix/host/MainThread.hpp"

#include <cassert>
#include <stdexcept>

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
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            return false;
        }
        queue_.push_back(std::move(task));
    }
    changed_.notify_all();
    return true;
}

std::size_t MainThread::runPending() {
    assert(isMainThread());
    std::deque<Task> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
    }
    std::size_t ran = 0;
    while (!batch.empty()) {
        Task task = std::move(batch.front());
        batch.pop_front();
        if (isStopped()) {
            break;  // stop() was called by a task: drop the rest
        }
        task();
        ++ran;
    }
    return ran;
}

bool MainThread::runOne(Clock::duration wait) {
    assert(isMainThread());
    Task task;
    {
        std::unique_lock lock(mutex_);
        const unsigned long seen = wakeups_;
        changed_.wait_for(lock, wait,
                          [&] { return !queue_.empty() || !open_ || wakeups_ != seen; });
        if (!open_ || queue_.empty()) {
            return false;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
    }
    task();
    return true;
}

bool MainThread::runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    // The slice bounds how late a completion is noticed when its thread does not call wake().
    constexpr auto slice = std::chrono::milliseconds(5);
    while (!done()) {
        const auto now = Clock::now();
        if (now >= deadline || isStopped()) {
            return done();
        }
        runOne(std::min<Clock::duration>(slice, deadline - now));
    }
    return true;
}

void MainThread::wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakeups_;
    }
    changed_.notify_all();
}

void MainThread::stop() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        dropped.swap(queue_);
    }
    changed_.notify_all();
    // `dropped` is destroyed here, outside the lock: a task's captures may post again.
}

bool MainThread::isStopped() const {
    std::lock_guard lock(mutex_);
    return !open_;
}

}  // namespace orlix::host

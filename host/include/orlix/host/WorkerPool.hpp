#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orlix::host {

// The host's fixed pool of worker threads ("any thread").
//
// Service calls scheduled on any thread, and the framework's default scheduling, run here.
//
// Thread safety: every member may be called from any thread except a worker calling stop().
//
// Shutdown rule: stop() refuses new tasks, lets the workers finish every task already queued
// (so a queued service call still answers its callback), then joins them. start() after stop()
// makes a fresh set of workers.
class WorkerPool {
public:
    using Task = std::function<void()>;

    static WorkerPool& instance();

    // Starts `threads` workers (0: one per hardware thread, at least two). No-op when running.
    void start(std::size_t threads = 0);
    void stop();

    // Queues a task; false (and the task dropped) when the pool is not running.
    bool post(Task task);

    bool isWorkerThread() const;

private:
    WorkerPool() = default;
    void work();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Task> queue_;
    std::vector<std::thread> workers_;
    bool running_ = false;
};

}  // namespace orlix::host

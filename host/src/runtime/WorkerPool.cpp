/*
 * Runs posted tasks on worker threads divided into lanes. Each lane has its own queue, condition
 * variable and count of sleeping workers, all guarded by one mutex, and a worker serves one lane
 * for its whole life. Tasks are accepted only between start and stop, and stop lets the queued
 * ones run before it returns.
 */
#include "orlix/host/WorkerPool.hpp"

#include <sched.h>

#include <algorithm>
#include <cassert>

namespace orlix::host {

namespace {
thread_local bool tlsIsWorker = false;

// The cores this process may run on (taskset, a container's cpuset), not all the machine has:
// more workers than that only take turns.
unsigned usableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof(cores), &cores) == 0) {
        return static_cast<unsigned>(CPU_COUNT(&cores));
    }
    return std::thread::hardware_concurrency();
}
} // namespace

WorkerPool& WorkerPool::instance() {
    static WorkerPool pool;
    return pool;
}

void WorkerPool::start(std::size_t threads) {
    std::lock_guard lock(mutex_);
    if (running_) {
        return;
    }
    if (threads == 0) {
        // The count is per lane: with 4 usable cores each lane gets 4 threads, and with 1 core it
        // gets 2.
        threads = std::max(2u, usableCores());
    }
    running_ = true;
    for (std::size_t lane = 0; lane < laneCount; ++lane) {
        for (std::size_t i = 0; i < threads; ++i) {
            workers_.emplace_back([this, lane] { work(lane); });
        }
    }
}

void WorkerPool::stop() {
    assert(!isWorkerThread());
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        // Moved out so that the joins run without the lock, which the workers need to drain their
        // queues.
        workers.swap(workers_);
    }
    for (auto& changed : changed_) {
        changed.notify_all();
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

bool WorkerPool::post(Task task, Lane lane) {
    const auto index = static_cast<std::size_t>(lane);
    bool sleeping = false;
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return false;
        }
        queues_[index].push(std::move(task));
        sleeping = sleeping_[index] > 0;
    }
    if (sleeping) {
        changed_[index].notify_one();
    }
    return true;
}

bool WorkerPool::isWorkerThread() const {
    return tlsIsWorker;
}

void WorkerPool::work(std::size_t lane) {
    tlsIsWorker = true;
    auto& queue = queues_[lane];
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            while (queue.empty() && running_) {
                // Counted under the lock, so post can skip the notification when no worker of the
                // lane waits.
                ++sleeping_[lane];
                changed_[lane].wait(lock);
                --sleeping_[lane];
            }
            if (queue.empty()) {
                return;  // stopped and drained
            }
            task = queue.pop();
        }
        task();
    }
}

}  // namespace orlix::host

#include "orlix/host/WorkerPool.hpp"

#include <sched.h>

#include <algorithm>
#include <cassert>

namespace orlix::host {

namespace {
thread_local bool tlsIsWorker = false;
thread_local std::uint64_t tlsTicket = 0;  // of the task this worker runs, on its lane
thread_local std::size_t tlsLane = 0;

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
}  // namespace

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
        threads = std::max(2u, usableCores());
    }
    running_ = true;
    width_ = threads;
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
        width_ = 0;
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
    return post(std::move(task), lane, {});
}

bool WorkerPool::post(Task task, Lane lane, const PlaceHandler& placed) {
    const auto index = static_cast<std::size_t>(lane);
    bool sleeping = false;
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return false;
        }
        queues_[index].push(std::move(task));
        // Idle workers take the first queued tasks; a worker just started counts as idle.
        const std::size_t idle = width_ - busy_[index];
        const std::size_t queued = queues_[index].size();
        const Place place{++posted_[index], queued > idle ? queued - idle : 0};
        sleeping = sleeping_[index] > 0;
        if (placed) {
            placed(place);
        }
    }
    if (sleeping) {
        changed_[index].notify_one();
    }
    return true;
}

std::uint64_t WorkerPool::taken(Lane lane) const {
    return taken_[static_cast<std::size_t>(lane)].load();
}

std::uint64_t WorkerPool::currentTicket(Lane lane) {
    return tlsLane == static_cast<std::size_t>(lane) ? tlsTicket : 0;
}

std::size_t WorkerPool::width() const {
    std::lock_guard lock(mutex_);
    return width_;
}

bool WorkerPool::isWorkerThread() const {
    return tlsIsWorker;
}

void WorkerPool::work(std::size_t lane) {
    tlsIsWorker = true;
    tlsLane = lane;
    auto& queue = queues_[lane];
    bool busy = false;
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            if (busy) {
                --busy_[lane];
                busy = false;
            }
            while (queue.empty() && running_) {
                ++sleeping_[lane];
                changed_[lane].wait(lock);
                --sleeping_[lane];
            }
            if (queue.empty()) {
                return;  // stopped and drained
            }
            task = queue.pop();
            tlsTicket = ++taken_[lane];
            ++busy_[lane];
            busy = true;
        }
        task();
        tlsTicket = 0;
    }
}

}  // namespace orlix::host

#include "orlix/host/WorkerPool.hpp"

#include <algorithm>
#include <cassert>

namespace orlix::host {

namespace {
thread_local bool tlsIsWorker = false;
}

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
        threads = std::max(2u, std::thread::hardware_concurrency());
    }
    running_ = true;
    for (std::size_t i = 0; i < threads; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

void WorkerPool::stop() {
    assert(!isWorkerThread());
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        workers.swap(workers_);
    }
    changed_.notify_all();
    for (auto& worker : workers) {
        worker.join();
    }
}

bool WorkerPool::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return false;
        }
        queue_.push_back(std::move(task));
    }
    changed_.notify_one();
    return true;
}

bool WorkerPool::isWorkerThread() const { return tlsIsWorker; }

void WorkerPool::work() {
    tlsIsWorker = true;
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || !running_; });
            if (queue_.empty()) {
                return;  // stopped and drained
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace orlix::host

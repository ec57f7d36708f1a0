#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "orlix/host/InlineTask.hpp"
#include "orlix/host/TaskRing.hpp"

namespace orlix::host {

// The host's fixed pool of worker threads ("any thread").
//
// Service calls scheduled on any thread, and the framework's default scheduling, run here.
// The pool has two lanes, each with workers and a FIFO queue of its own: the general lane,
// and the long-work lane for calls that may run for a long time (the stand-in analyses), so
// that however many long calls are running or queued, short calls and cancellation on the
// general lane are still answered. Both lanes are "any thread" to the services.
//
// Cost: a task is kept in place (InlineTask, in a TaskRing), and post() wakes a worker only
// when one of its lane sleeps.
//
// Thread safety: every member may be called from any thread except a worker calling stop().
//
// Shutdown rule: stop() refuses new tasks, lets the workers finish every task already queued
// (so a queued service call still answers its callback), then joins them. start() after stop()
// makes a fresh set of workers.
class WorkerPool {
  public:
    using Task = InlineTask;
    enum class Lane { General = 0, LongWork = 1 };

    static WorkerPool& instance();

    // Starts `threads` workers per lane (0: one per hardware thread, at least two). No-op when
    // running.
    void start(std::size_t threads = 0);
    void stop();

    // Queues a task on `lane`; false (and the task dropped) when the pool is not running.
    bool post(Task task, Lane lane = Lane::General);

    bool isWorkerThread() const;

  private:
    static constexpr std::size_t laneCount = 2;

    WorkerPool() = default;
    void work(std::size_t lane);

    mutable std::mutex mutex_;
    std::condition_variable changed_[laneCount];
    TaskRing<Task> queues_[laneCount];
    std::size_t sleeping_[laneCount] = {};  // workers waiting on their lane's `changed_`
    std::vector<std::thread> workers_;
    bool running_ = false;
};

}  // namespace orlix::host

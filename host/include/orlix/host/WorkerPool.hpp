#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// Each lane is as wide as the cores the process may run on (at least two), so on a small machine
// long calls wait in line; a task's place in its lane's line is its ticket (the lane's count of
// posted tasks): tickets above taken() still wait, in ticket order.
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

    // Where a posted task stands in its lane's line.
    struct Place {
        std::uint64_t ticket = 0;  // 1 for the lane's first task, then one more per task
        std::size_t position = 0;  // 0: an idle worker takes it; else its place in the line
    };
    using PlaceHandler = std::function<void(const Place&)>;

    // Queues a task on `lane`; false (and the task dropped) when the pool is not running.
    bool post(Task task, Lane lane = Lane::General);
    // The same, telling `placed` where the task stands before any worker can take it: it runs
    // under the pool's lock, so it must not post, nor wait for a lock held while posting.
    bool post(Task task, Lane lane, const PlaceHandler& placed);

    // How many of the lane's tasks workers have taken so far: the tickets up to it have left
    // the line. Any thread; takes no lock.
    std::uint64_t taken(Lane lane) const;
    // The ticket of the task of `lane` the calling thread runs; 0 when it runs none.
    static std::uint64_t currentTicket(Lane lane);

    bool isWorkerThread() const;
    // Workers per lane while running (0 when stopped).
    std::size_t width() const;

  private:
    static constexpr std::size_t laneCount = 2;

    WorkerPool() = default;
    void work(std::size_t lane);

    mutable std::mutex mutex_;
    std::condition_variable changed_[laneCount];
    TaskRing<Task> queues_[laneCount];
    std::size_t sleeping_[laneCount] = {};  // workers waiting on their lane's `changed_`
    std::size_t busy_[laneCount] = {};      // workers running one of their lane's tasks
    std::uint64_t posted_[laneCount] = {};  // tickets handed out
    std::atomic<std::uint64_t> taken_[laneCount] = {};
    std::vector<std::thread> workers_;
    std::size_t width_ = 0;
    bool running_ = false;
};

}  // namespace orlix::host

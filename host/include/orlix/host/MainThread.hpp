#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "orlix/host/InlineTask.hpp"
#include "orlix/host/TaskRing.hpp"

namespace orlix::host {

// The host's main thread: one designated thread that runs a FIFO queue of tasks.
//
// Host-class calls, host scripts and the service calls that the framework schedules "on the
// main thread" run here. In the program the process's main thread is designated; in tests a
// fixture designates the test thread and runs posted work at the points it chooses, which keeps
// tests deterministic.
//
// Thread safety: post() and wake() may be called from any thread. The run* functions may be
// called only on the designated thread; elsewhere they throw std::logic_error (in every build).
// Tasks run one at a time, in posting order; a task may post further tasks and may itself run
// the queue (a nested loop, used by waits on the main thread). Every loop takes its tasks from
// the one queue, so a nested wait runs the tasks queued behind the task that started it,
// whichever loop started that one. A task that throws is logged; the loop goes on.
//
// Cost: a posted task is kept in place (InlineTask, in a TaskRing), so posting a queued service
// call allocates nothing; post() and wake() wake the thread only when it sleeps in runOne() or
// runUntil(), since an awake main thread takes every queued task before it sleeps again. Only
// the designated thread ever sleeps here, so a post wakes exactly that one sleeper. An idle
// main thread sleeps until a post, a wake() or its deadline: it has no tick of its own.
//
// Shutdown rule: stop() closes the queue. Tasks still queued are dropped without running
// (destroyed on the stopping thread) and later posts are refused, so no task runs after
// stop(). bindToCurrentThread() opens the queue again.
class MainThread {
  public:
    using Task = InlineTask;
    using Clock = std::chrono::steady_clock;

    static MainThread& instance();

    // Designates the calling thread as the main thread and opens the queue.
    void bindToCurrentThread();
    bool isMainThread() const;

    // Queues a task; false (and the task dropped) when the queue is closed.
    bool post(Task task);

    // Runs the tasks queued at the time of the call (those a nested wait runs meanwhile
    // excepted); returns how many this call ran.
    std::size_t runPending();

    // Waits up to `wait` for one task and runs it. Returns false when none ran (time-out,
    // wake() or a closed queue).
    bool runOne(Clock::duration wait);

    // Runs tasks until `done()` holds or the deadline passes; returns `done()`. `done()` is
    // checked after every task and every wake(): completion on another thread must call wake()
    // (or post) for the wait to notice it before the deadline.
    bool runUntil(const std::function<bool()>& done, Clock::time_point deadline);

    // As above, for a condition that nothing announces: `done()` is also checked every
    // `recheck`.
    bool runUntil(const std::function<bool()>& done, Clock::time_point deadline,
                  Clock::duration recheck);

    // Interrupts a runOne() or runUntil() in progress so that it re-checks its condition.
    void wake();

    void stop();
    bool isStopped() const;

  private:
    struct Queued {
        unsigned long long sequence = 0;
        Task task;
    };

    MainThread() = default;
    void requireMainThread(const char* function) const;
    // Takes the oldest task, if its sequence number is at most `last`. Call with the lock held.
    bool takeFront(unsigned long long last, Task& task);
    static void runGuarded(Task& task) noexcept;
    // Waits until `deadline` for one task and runs it; false when none ran (the deadline, a
    // closed queue, or a wake() after the count `seen`).
    bool runOneBefore(Clock::time_point deadline, unsigned long seen);
    unsigned long wakeupsSoFar() const;
    // Wakes a runOne() that sleeps; after the lock is released.
    void notifySleeper(bool sleeping);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    TaskRing<Queued> queue_;
    unsigned long long posted_ = 0;
    std::thread::id owner_;
    unsigned long wakeups_ = 0;
    bool open_ = false;
    bool sleeping_ = false;  // a runOne() waits on `changed_`
};

// True when the calling thread is the designated main thread.
inline bool isMainThread() {
    return MainThread::instance().isMainThread();
}

}  // namespace orlix::host

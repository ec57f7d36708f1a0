#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "orlix/host/MainThread.hpp"
#include "orlix/host/Runtime.hpp"
#include "orlix/host/WorkerPool.hpp"
#include "support/HostTest.hpp"

using orlix::host::MainThread;
using orlix::host::WorkerPool;
using orlix::testing::pumpUntil;

// ThreadSanitizer's runtime defines operator new itself, so the count is left out there.
#if defined(__SANITIZE_THREAD__)
#define ORLIX_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORLIX_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef ORLIX_COUNTS_ALLOCATIONS
#define ORLIX_COUNTS_ALLOCATIONS 1
#endif

namespace {
// Counts the allocations of the test's own thread while `counting` is set.
thread_local bool counting = false;
// Per thread like the flag, so allocations made by pool or helper threads don't disturb the count.
// It is never reset, so it holds the total of all counted stretches on its thread.
thread_local long allocations = 0;
}  // namespace

#if ORLIX_COUNTS_ALLOCATIONS
// Not inlined, so that the compiler does not pair the free() below with a new-expression.
__attribute__((noinline)) void* operator new(std::size_t size) {
    if (counting) {
        ++allocations;
    }
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // give a non-null pointer even for size zero.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
// Both deletes are replaced along with new, because memory from malloc must go back through free.
__attribute__((noinline)) void operator delete(void* memory) noexcept {
    std::free(memory);
}
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#endif

class RuntimeTest : public orlix::testing::HostTest {};

TEST_F(RuntimeTest, PostedTasksRunOnTheMainThreadInOrder) {
    // Needs no lock: the helper thread only posts, and the tasks that change the vector run on the
    // main thread.
    std::vector<int> order;
    std::atomic<bool> posted{false};
    std::thread other([&] {
        for (int i = 0; i < 3; ++i) {
            MainThread::instance().post([&order, i] {
                EXPECT_TRUE(orlix::host::isMainThread());
                order.push_back(i);
            });
        }
        posted = true;
    });
    other.join();
    ASSERT_TRUE(posted);
    pumpUntil([&] { return order.size() == 3; }, "three main-thread tasks");
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(RuntimeTest, PoolTasksRunOffTheMainThread) {
    // -1 means the task hasn't run yet, so the wait below can tell that apart from the answer 0.
    std::atomic<int> onMain{-1};
    ASSERT_TRUE(WorkerPool::instance().post([&] { onMain = orlix::host::isMainThread() ? 1 : 0; }));
    pumpUntil([&] { return onMain != -1; }, "the pool task");
    EXPECT_EQ(onMain, 0);
}

TEST_F(RuntimeTest, NestedWaitRunsTasksPostedDuringIt) {
    bool inner = false;
    bool outerDone = false;
    MainThread::instance().post([&] {
        MainThread::instance().post([&] { inner = true; });
        // A wait inside a main-thread task keeps running the queue.
        outerDone = MainThread::instance().runUntil(
            [&] { return inner; }, MainThread::Clock::now() + std::chrono::seconds(5));
    });
    pumpUntil([&] { return outerDone; }, "the nested wait");
    EXPECT_TRUE(inner);
}

TEST_F(RuntimeTest, ANestedWaitInARunPendingBatchRunsTheTasksBehindIt) {
    auto& mainThread = MainThread::instance();
    bool behindRan = false;
    bool waitSawIt = false;
    bool afterRan = false;
    ASSERT_TRUE(mainThread.post([&] {
        waitSawIt = mainThread.runUntil([&] { return behindRan; },
                                        MainThread::Clock::now() + std::chrono::seconds(5));
    }));
    ASSERT_TRUE(mainThread.post([&] { behindRan = true; }));
    ASSERT_TRUE(mainThread.post([&] { afterRan = true; }));
    // The batch counts only the tasks it ran itself, the first and the third. The second was taken
    // by the wait inside the first.
    EXPECT_EQ(mainThread.runPending(), 2u) << "the nested wait ran the second task";
    EXPECT_TRUE(waitSawIt);
    EXPECT_TRUE(afterRan);
}

TEST_F(RuntimeTest, ATaskThatThrowsIsLoggedAndTheBatchGoesOn) {
    auto& mainThread = MainThread::instance();
    std::vector<int> ran;
    ASSERT_TRUE(mainThread.post([&] {
        ran.push_back(1);
        throw std::runtime_error("task failed");
    }));
    // An int isn't a std::exception, so a handler for that type alone would let this one escape
    // and end the batch.
    ASSERT_TRUE(mainThread.post([] { throw 42; }));
    ASSERT_TRUE(mainThread.post([&] { ran.push_back(3); }));
    // Tasks that threw are counted as run, so the result is 3 although only two of them left a
    // mark.
    EXPECT_EQ(mainThread.runPending(), 3u);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));

    ASSERT_TRUE(mainThread.post([] { throw std::runtime_error("again"); }));
    EXPECT_TRUE(mainThread.runOne(std::chrono::seconds(1)));
}

TEST_F(RuntimeTest, TheRunFunctionsRefuseOtherThreadsInEveryBuild) {
    bool ran = false;
    ASSERT_TRUE(MainThread::instance().post([&] { ran = true; }));
    std::thread other([] {
        auto& mainThread = MainThread::instance();
        EXPECT_THROW(mainThread.runPending(), std::logic_error);
        EXPECT_THROW(mainThread.runOne(std::chrono::milliseconds(1)), std::logic_error);
        // The deadline has already passed and the condition is false, so a call that wasn't
        // refused would return at once rather than hang the test.
        EXPECT_THROW(mainThread.runUntil([] { return false; }, MainThread::Clock::now()),
                     std::logic_error);
    });
    other.join();
    EXPECT_FALSE(ran) << "no task ran on the wrong thread";
    // The refused calls left the task in the queue, and the main thread can still run it.
    EXPECT_EQ(MainThread::instance().runPending(), 1u);
}

// Each round's flag is set and announced at any point of the wait, also between its check
// of the flag and its sleep: the wait must still end there, not at its far deadline. A wait
// that missed the wake() is let go by a task after 5 s, and counted.
TEST_F(RuntimeTest, WakeEndsAWaitWithoutATaskWhereverItComes) {
    auto& mainThread = MainThread::instance();
    int missed = 0;
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> flag{false};
        std::atomic<bool> returned{false};
        std::thread other([&] {
            flag = true;
            mainThread.wake();
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!returned && std::chrono::steady_clock::now() < limit) {
                std::this_thread::yield();
            }
            if (!returned) {
                mainThread.post([] {});
            }
        });
        EXPECT_TRUE(mainThread.runUntil([&] { return flag.load(); },
                                        MainThread::Clock::now() + std::chrono::seconds(60)));
        returned = true;
        other.join();
        missed += mainThread.runPending() != 0 ? 1 : 0;
    }
    EXPECT_EQ(missed, 0) << "waits that slept through their wake()";
}

// An idle wait sleeps to its deadline: its condition is checked before and after, not on a
// tick in between.
TEST_F(RuntimeTest, AnIdleWaitDoesNotTick) {
    int checks = 0;
    EXPECT_FALSE(MainThread::instance().runUntil(
        [&] {
            ++checks;
            return false;
        },
        MainThread::Clock::now() + std::chrono::milliseconds(100)));
    EXPECT_LE(checks, 3);
}

TEST_F(RuntimeTest, AnEndlessRunOneTakesATaskPostedLater) {
    bool ran = false;
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        MainThread::instance().post([&] { ran = true; });
    });
    EXPECT_TRUE(MainThread::instance().runOne(MainThread::Clock::duration::max()));
    other.join();
    EXPECT_TRUE(ran);
}

TEST(RuntimeLifecycle, StopDropsQueuedMainTasksAndRefusesNewOnes) {
    orlix::host::start();
    bool ran = false;
    ASSERT_TRUE(MainThread::instance().post([&] { ran = true; }));
    orlix::host::stop();
    EXPECT_FALSE(MainThread::instance().post([&] { ran = true; }));
    EXPECT_FALSE(WorkerPool::instance().post([] {}));
    orlix::host::start();
    // The task queued before the stop must not reappear after the restart. Dropping it matters
    // because tasks may refer to objects that are gone by then.
    EXPECT_EQ(MainThread::instance().runPending(), 0u);
    EXPECT_FALSE(ran);
    orlix::host::stop();
}

TEST(RuntimeLifecycle, PoolStopFinishesQueuedTasks) {
    orlix::host::start();
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) {
        WorkerPool::instance().post([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            ++done;
        });
    }
    // Unlike the main queue, the pool runs what it has accepted before stop() returns. The
    // 100-microsecond sleeps make it likely that tasks are still queued at this point, and the
    // tasks refer to the local counter, so none may run later.
    orlix::host::stop();
    EXPECT_EQ(done, 50);
}

TEST_F(RuntimeTest, QueueingATaskOfAServiceCallsSizeAllocatesNothing) {
    if (!ORLIX_COUNTS_ALLOCATIONS) {
        GTEST_SKIP() << "the sanitizer's runtime owns operator new";
    }
    auto& mainThread = MainThread::instance();
    // A queued service call holds its connector, name, arguments, callback and operation.
    struct ServiceCallSized {
        std::array<char, 104> captures{};
        int* ran;
        // captures is zero-filled, so each run adds exactly 1 and ran doubles as a count of calls.
        void operator()() const { *ran += captures[0] + 1; }
    };
    // 104 bytes plus an 8-byte pointer make 112. The check keeps the test honest if the layout
    // changes.
    static_assert(sizeof(ServiceCallSized) == 112);
    int ran = 0;
    for (int i = 0; i < 64; ++i) {  // the ring grows once, up front
        ASSERT_TRUE(mainThread.post(ServiceCallSized{{}, &ran}));
    }
    EXPECT_EQ(mainThread.runPending(), 64u);

    // Counting covers only posting and running, and it ends before the checks below, whose own
    // allocations would otherwise be included. The 32 tasks fit in the room already made for 64.
    counting = true;
    for (int i = 0; i < 32; ++i) {
        mainThread.post(ServiceCallSized{{}, &ran});
    }
    const auto ranNow = mainThread.runPending();
    counting = false;
    EXPECT_EQ(ranNow, 32u);
    EXPECT_EQ(allocations, 0) << "posting and running a task in place allocates";
    // 64 warm-up runs plus 32 counted runs.
    EXPECT_EQ(ran, 96);

    // A larger one goes to the heap and still runs, once.
    std::array<char, 256> large{};
    large[0] = 1;
    // The array is captured by value, so the task exceeds 256 bytes. Its first element is 1, which
    // raises ran from 96 to 97 if the task runs exactly once.
    ASSERT_TRUE(mainThread.post([large, &ran] { ran += large[0]; }));
    EXPECT_EQ(mainThread.runPending(), 1u);
    EXPECT_EQ(ran, 97);
}

TEST_F(RuntimeTest, OrderHoldsWhileTheQueueGrowsUnderANestedWait) {
    auto& mainThread = MainThread::instance();
    std::vector<int> started;
    bool nestedSawLast = false;
    const auto task = [&](int n) {
        return [&, n] {
            // Recorded before any waiting, so task 49 brings the size to 50 as it starts and the
            // nested condition can become true.
            started.push_back(n);
            if (n == 5) {
                nestedSawLast =
                    mainThread.runUntil([&] { return started.size() == 50; },
                                        MainThread::Clock::now() + std::chrono::seconds(5));
            }
        };
    };
    for (int n = 0; n < 10; ++n) {
        ASSERT_TRUE(mainThread.post(task(n)));
    }
    // Runs tasks 0 to 2 and leaves seven queued, so the oldest remaining task no longer sits in
    // the first slot when 40 more arrive.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(mainThread.runOne(std::chrono::seconds(1)));
    }
    // Posted from another thread while the ring's oldest task is not at its start: it grows.
    std::thread other([&] {
        for (int n = 10; n < 50; ++n) {
            ASSERT_TRUE(mainThread.post(task(n)));
        }
    });
    other.join();
    // Tasks 3, 4 and 5 run from this batch; task 5 then waits and runs 6 to 49 from inside itself.
    // Growth that copied slots without regard to the oldest task's position would show up as a
    // wrong order in started.
    mainThread.runPending();
    std::vector<int> expected(50);
    for (int n = 0; n < 50; ++n) {
        expected[n] = n;
    }
    EXPECT_EQ(started, expected);
    EXPECT_TRUE(nestedSawLast) << "the nested wait ran every task behind it";
}

#include <gtest/gtest.h>

#include <atomic>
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

class RuntimeTest : public orlix::testing::HostTest {};

TEST_F(RuntimeTest, PostedTasksRunOnTheMainThreadInOrder) {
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
    ASSERT_TRUE(mainThread.post([] { throw 42; }));
    ASSERT_TRUE(mainThread.post([&] { ran.push_back(3); }));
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
        EXPECT_THROW(mainThread.runUntil([] { return false; }, MainThread::Clock::now()),
                     std::logic_error);
    });
    other.join();
    EXPECT_FALSE(ran) << "no task ran on the wrong thread";
    EXPECT_EQ(MainThread::instance().runPending(), 1u);
}

TEST_F(RuntimeTest, WakeEndsAWaitWithoutATask) {
    std::atomic<bool> flag{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flag = true;
        MainThread::instance().wake();
    });
    pumpUntil([&] { return flag.load(); }, "the flag");
    other.join();
}

TEST(RuntimeLifecycle, StopDropsQueuedMainTasksAndRefusesNewOnes) {
    orlix::host::start();
    bool ran = false;
    ASSERT_TRUE(MainThread::instance().post([&] { ran = true; }));
    orlix::host::stop();
    EXPECT_FALSE(MainThread::instance().post([&] { ran = true; }));
    EXPECT_FALSE(WorkerPool::instance().post([] {}));
    orlix::host::start();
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
    orlix::host::stop();
    EXPECT_EQ(done, 50);
}

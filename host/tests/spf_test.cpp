/*
 * Checks promises, futures and their continuations, then the type-erased message that carries a
 * value of one type. The future tests follow a result from the promise, on whichever thread
 * completes it, through then() or get(), both of which use up the future they are called on.
 * Errors travel the same path as values and surface at get(). Waiting is tested on the main
 * thread, where posted tasks must keep running, and on other threads, where it simply blocks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/spf/Future.hpp"
#include "foundation/spf/Message.hpp"
#include "orlix/host/MainThread.hpp"
#include "orlix/host/WorkerPool.hpp"
#include "support/HostTest.hpp"

using foundation::spf::Future;
using foundation::spf::FutureCancelled;
using foundation::spf::FutureState;
using foundation::spf::Message;
using foundation::spf::Promise;
using orlix::host::MainThread;
using orlix::testing::pumpUntil;

namespace {

// Turns the outcome of a call into text, so one comparison checks both the exception type and its
// message. An exception derived from E also matches; a different type or no exception gives a
// marker in angle brackets instead.
template <class E, class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const E& error) {
        return error.what();
    } catch (...) {
        return "<other exception>";
    }
    return "<no exception>";
}

}  // namespace

class FutureTest : public orlix::testing::HostTest {};

TEST_F(FutureTest, ContinuationOnACompleteFutureRunsAtOnceOnTheAttachingThread) {
    auto future = foundation::spf::makeReadyFuture(41);
    std::thread::id ranOn;
    // The value 41 is already there, so this runs inside then() itself and its result 41 + 1 = 42
    // is ready when then() returns.
    auto next = future.then([&](Future<int>&& done) {
        ranOn = std::this_thread::get_id();
        return done.get() + 1;
    });
    EXPECT_FALSE(future.valid());
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    ASSERT_TRUE(next.isReady());
    EXPECT_EQ(next.get(), 42);
}

TEST_F(FutureTest, ContinuationOnAPendingFutureRunsOnTheCompletingThread) {
    Promise<std::string> promise;
    std::thread::id ranOn;
    auto next = promise.getFuture().then([&](Future<std::string>&& done) {
        ranOn = std::this_thread::get_id();
        return done.get().size();
    });
    EXPECT_FALSE(next.isReady());
    std::thread::id completer;
    std::thread other([&] {
        completer = std::this_thread::get_id();
        EXPECT_TRUE(promise.setValue("four"));
    });
    // The join orders the other thread's writes to both ids before the reads below, so they need
    // no lock.
    other.join();
    EXPECT_EQ(ranOn, completer);
    EXPECT_EQ(next.get(), 4u);
}

TEST_F(FutureTest, ContinuationErrorsGoIntoItsOwnFutureAndErrorsPassThroughGet) {
    Promise<int> promise;
    // The return type is spelled out because a body that only throws would be deduced as void,
    // giving a future of another type.
    auto afterThrow = promise.getFuture().then([](Future<int>&& done) -> int {
        done.get();
        throw std::logic_error("continuation failed");
    });
    promise.setValue(1);
    ASSERT_TRUE(afterThrow.hasError());
    EXPECT_EQ(messageOf<std::logic_error>([&] { afterThrow.get(); }), "continuation failed");

    Promise<void> failing;
    // get() rethrows the upstream error inside the continuation, which lets it pass on into the
    // chained future.
    auto chained = failing.getFuture().then([](Future<void>&& done) { done.get(); });
    failing.setException(std::out_of_range("upstream"));
    EXPECT_EQ(messageOf<std::out_of_range>([&] { chained.get(); }), "upstream");
}

TEST_F(FutureTest, CancelStopsThePromiseFromCompleting) {
    Promise<int> promise;
    auto future = promise.getFuture();
    EXPECT_TRUE(promise.isPending());
    EXPECT_TRUE(future.cancel());
    // Only the first cancellation changes the state; a repeated one reports false.
    EXPECT_FALSE(future.cancel());
    EXPECT_FALSE(promise.isPending());
    EXPECT_EQ(promise.state(), FutureState::Cancelled);
    EXPECT_FALSE(promise.setValue(5));  // a late answer is dropped
    EXPECT_TRUE(future.isCancelled());
    EXPECT_EQ(messageOf<FutureCancelled>([&] { future.get(); }), "Future was cancelled.");
}

TEST_F(FutureTest, CompletesOnlyOnce) {
    Promise<int> promise;
    auto future = promise.getFuture();
    EXPECT_TRUE(promise.setValue(1));
    // The first completion wins: later values and errors are turned down with false rather than an
    // exception, and the future still gives 1.
    EXPECT_FALSE(promise.setValue(2));
    EXPECT_FALSE(promise.setException(std::runtime_error("late")));
    EXPECT_EQ(future.get(), 1);
    // get() hands the value over and leaves the future without a state, so a second call throws
    // instead of returning 1 again.
    EXPECT_FALSE(future.valid());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { future.get(); }), "Future state isn't valid!");
}

TEST_F(FutureTest, PromiseErrors) {
    Promise<int> promise;
    auto future = promise.getFuture();
    EXPECT_EQ(messageOf<std::runtime_error>([&] { promise.getFuture(); }),
              "Promise already returned a future.");
    // The move takes the state along, so the source now fails with the invalid-state message
    // rather than the one for a future already returned.
    Promise<int> taken(std::move(promise));
    EXPECT_FALSE(promise.valid());  // NOLINT(bugprone-use-after-move): that is the case
    EXPECT_EQ(messageOf<std::runtime_error>([&] { promise.getFuture(); }),
              "Promise state isn't valid!");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { promise.setValue(1); }),
              "Promise state isn't valid!");
}

TEST_F(FutureTest, ADestroyedPendingPromiseFailsItsFuture) {
    Future<int> future;
    {
        Promise<int> promise;
        // The promise goes out of scope while still pending. Its destructor has to store an error,
        // or whoever holds the future would wait for ever.
        future = promise.getFuture();
    }
    ASSERT_TRUE(future.hasError());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { future.get(); }),
              "Promise was destroyed before it was completed.");
}

TEST_F(FutureTest, WaitOnTheMainThreadRunsMainThreadTasks) {
    // A worker completes the promise only from a task that it posts to the main thread: the
    // wait must run that task, or it would never finish.
    Promise<int> promise;
    auto future = promise.getFuture();
    ASSERT_TRUE(orlix::host::WorkerPool::instance().post([&] {
        MainThread::instance().post([&] {
            // A nested wait inside the nested loop.
            Promise<int> inner;
            auto innerFuture = inner.getFuture();
            // A separate thread supplies the 2, since the main thread is busy in the get() below.
            // It must be joined before it and the promise it refers to go out of scope.
            std::thread completer([&] { inner.setValue(2); });
            const int two = innerFuture.get();
            completer.join();
            promise.setValue(40 + two);
        });
    }));
    // The time limit turns a wait that never runs the posted task into a failure instead of a
    // hang. The outcome is 40 + 2 = 42.
    ASSERT_TRUE(future.waitFor(std::chrono::seconds(10))) << "the main-thread task never ran";
    EXPECT_EQ(future.get(), 42);
}

TEST_F(FutureTest, WaitOffTheMainThreadBlocksAndTimesOut) {
    Promise<void> promise;
    auto future = promise.getFuture();
    std::atomic<bool> timedOut{false}, finished{false};
    std::thread waiter([&] {
        // Nothing completes the promise within the 20 ms, so this returns false. A timeout leaves
        // the future pending and usable for the wait that follows.
        timedOut = !future.waitFor(std::chrono::milliseconds(20));
        future.wait();
        finished = true;
    });
    pumpUntil([&] { return timedOut.load(); }, "the timed wait to give up");
    // The promise is completed only after this check, so the second wait cannot have returned yet.
    EXPECT_FALSE(finished);
    promise.setValue();
    waiter.join();
    EXPECT_TRUE(finished);
}

TEST_F(FutureTest, AttachRacingCompletionRunsEachContinuationExactlyOnce) {
    constexpr int kRounds = 500;
    std::atomic<int> runs{0};
    for (int round = 0; round < kRounds; ++round) {
        Promise<int> promise;
        auto future = promise.getFuture();
        // Completion races the attachment below: the continuation runs on this thread if the value
        // arrived first, otherwise on the completing one. Either way it must run once, making 500
        // runs in 500 rounds.
        std::thread completer([&] { promise.setValue(round); });
        auto next = future.then([&](Future<int>&& done) {
            done.get();
            ++runs;
        });
        completer.join();
        next.get();
    }
    EXPECT_EQ(runs.load(), kRounds);
}

TEST(MessageTest, TakesBackTheTypedValueOrRaisesItsErrors) {
    Message empty;
    EXPECT_FALSE(empty.hasValue());
    EXPECT_EQ(empty.type(), std::type_index(typeid(void)));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { empty.take<int>(); }),
              "Message: no value being held.");

    Message text(std::string("abc"));
    EXPECT_TRUE(text.holds<std::string>());
    EXPECT_EQ(text.type(), std::type_index(typeid(std::string)));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { text.take<int>(); }), "Message: bad cast!");
    EXPECT_TRUE(text.hasValue()) << "a failed take keeps the value";
    // Taking with the right type moves the value out and leaves the message empty.
    EXPECT_EQ(text.take<std::string>(), "abc");
    EXPECT_FALSE(text.hasValue());
}

namespace spf_test_types {
// A named namespace gives the type a predictable qualified name for the test below to compare.
struct Probe {
    int value = 0;
};
}  // namespace spf_test_types

TEST(MessageTest, ReportsTheReadableTypeName) {
    Message probe(spf_test_types::Probe{3});
    EXPECT_EQ(probe.typeName(), "spf_test_types::Probe");
    EXPECT_EQ(Message().typeName(), "void");
    EXPECT_EQ(probe.get<spf_test_types::Probe>().value, 3);
}

/*
 * Exercises the path a host function call takes from an enqueued request to the main thread and
 * back through a future. Most tests define a function under a name, enqueue a request for that
 * name, then read the outcome with errorOf, which turns a thrown RuntimeException into a value to
 * compare. The test thread plays the main thread, so queued work advances only when it waits on a
 * future or pumps. The closing tests check sink selection, option validation and the function
 * registry without sending any request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmddistributor/CmdDistributor.hpp"
#include "cmddistributor/FEvalCmdRequest.hpp"
#include "cmddistributor/RunOptions.hpp"
#include "cmddistributor/RuntimeException.hpp"
#include "orlix/host/MainThread.hpp"
#include "orlix/host/Runtime.hpp"
#include "ovm/OVM.hpp"
#include "services/io/OrlixNoOutputStreamBuffer.hpp"
#include "support/HostFunctionTest.hpp"

using cmddistributor::FEvalCmdRequest;
using cmddistributor::RunOptions;
using cmddistributor::RuntimeException;
using orlix::testing::pumpUntil;
using orlixutil::cmddistributor::WhenToDequeue;
using orlixutil::cmddistributor::detail::VariadicFEvalType;
using orlixutil::io::SinkPtr;
using orlixutil::io::SinkTraits;

namespace {

using NoInputRequest = FEvalCmdRequest<void, void>;
using TextInputRequest = FEvalCmdRequest<VariadicFEvalType<std::tuple<std::string>>, void>;

// An upper bound for waits that cross threads, not a delay: wait_for returns as soon as the result
// is there, so a passing run does not spend this time.
constexpr auto kDeadline = std::chrono::seconds(10);

// The exception a completed future holds, or nothing when it completed normally.
std::optional<RuntimeException> errorOf(ovm::Future<void>& future) {
    // Only RuntimeException is turned into a value. Any other type leaves this function, so a
    // failure that was not converted on its way into the future shows up as an unexpected
    // exception in the test.
    try {
        future.get();
    } catch (const RuntimeException& error) {
        return error;
    }
    return std::nullopt;
}

// Adds request building to the host function fixture, which supplies vm_, distributor_ and
// define().
class OvmTest : public orlix::testing::HostFunctionTest {
  protected:
    // Run options as a caller that waits on the main thread builds them.
    static RunOptions queuedOptions(SinkPtr err = nullptr) {
        // InQueueOrder makes a request wait its turn even when the main thread itself issues it.
        // Default-constructed options would run it inside the enqueue call instead.
        RunOptions options(WhenToDequeue::InQueueOrder, std::nullopt);
        options.setErrSink(std::move(err));
        return options;
    }

    // The error sink is read from the options, so a test sets it in one place and the request
    // carries the same one. The output sink has no such source and is passed separately.
    ovm::Future<void> enqueue(const std::string& name, const RunOptions& options,
                              SinkPtr out = nullptr) {
        return vm_->getCmdDistributor()->enqueueWithFuture(
            std::make_shared<NoInputRequest>(name, 0, std::move(out), options.getErrSink(),
                                             "host/tests/ovm_test"),
            options);
    }
};

TEST_F(OvmTest, QueuedRequestRunsOnTheMainThreadWhileItsIssuerWaitsThere) {
    int calls = 0;
    bool onMainThread = false;
    // Plain locals captured by reference are enough here: the function runs on this same thread,
    // inside the get() that errorOf makes, while they are still in scope.
    define("test.ok", [&](const ovm::HostCall& call) {
        ++calls;
        onMainThread = orlix::host::isMainThread();
        EXPECT_TRUE(call.inputs().empty());
        EXPECT_EQ(call.outputCount(), 0u);
    });
    auto future = enqueue("test.ok", queuedOptions());
    EXPECT_EQ(calls, 0) << "a queued request must wait for the main thread's queue";
    // The test thread is the main thread: get() has to run the queue to see the request done.
    EXPECT_FALSE(errorOf(future).has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onMainThread);
}

// The counterpart of the queued case: default options mean Immediately, so the call has finished
// and its future is ready before anything pumps or waits.
TEST_F(OvmTest, ImmediateRequestFromTheMainThreadRunsBeforeEnqueueReturns) {
    int calls = 0;
    define("test.now", [&](const ovm::HostCall&) { ++calls; });
    auto future = enqueue("test.now", RunOptions());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(future.is_ready());
}

TEST_F(OvmTest, UnwaitedRequestStillRuns) {
    std::atomic<bool> ran{false};
    define("test.later", [&](const ovm::HostCall&) { ran = true; });
    enqueue("test.later", queuedOptions());  // the future is released at once
    // With no future left to wait on, pumping is what drives the queue. It also keeps this scope
    // alive until the function has run, since the function writes to a local by reference.
    pumpUntil([&] { return ran.load(); }, "the unwaited request");
}

TEST_F(OvmTest, FailuresBecomeRuntimeExceptions) {
    const std::vector<cmddistributor::StackFrame> frames{{"inner", "a.lua", 3},
                                                         {"outer", "b.lua", 9}};
    define("test.throwsStd", [](const ovm::HostCall&) { throw std::runtime_error("boom"); });
    // Already a RuntimeException, so it must arrive with its own status, identifier and stack
    // rather than be wrapped as a generic FunctionFailed.
    define("test.throwsRuntime", [&](const ovm::HostCall&) {
        throw RuntimeException(1, "scripted", "lua:error", "report text", frames);
    });
    // An int has no what() to take a message from, so the expected message is built from the
    // function's name.
    define("test.throwsInt", [](const ovm::HostCall&) { throw 42; });
    struct Row {
        std::string function;
        int status;
        std::string message;
        std::string identifier;
        std::vector<cmddistributor::StackFrame> stack;
    };
    // The last row names a function that was not defined. That failure also arrives through the
    // future, not as an exception from enqueue, and its NotRun status tells it apart from a
    // function that ran and threw.
    const std::vector<Row> rows{
        {"test.throwsStd", cmddistributor::status::FunctionFailed, "boom", "", {}},
        {"test.throwsRuntime", 1, "scripted", "lua:error", frames},
        {"test.throwsInt",
         cmddistributor::status::FunctionFailed,
         "'test.throwsInt' failed with an unknown error.",
         "",
         {}},
        {"test.undefined",
         cmddistributor::status::NotRun,
         "Undefined function 'test.undefined'.",
         "orlix:cmddistributor:undefinedFunction",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.function);
        auto future = enqueue(row.function, queuedOptions());
        const auto error = errorOf(future);
        // Fatal on purpose: the checks below dereference the optional.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->getExecutionStatus(), row.status);
        EXPECT_EQ(error->getMessage(), row.message);
        EXPECT_STREQ(error->what(), row.message.c_str());
        EXPECT_EQ(error->getIdentifier(), row.identifier);
        EXPECT_EQ(error->getStack(), row.stack);
    }
}

// Malformed requests are a caller's mistake and throw std::invalid_argument straight from
// enqueueWithFuture, unlike execution failures, which travel in the future. The try blocks, rather
// than EXPECT_THROW, let the message be compared too.
TEST_F(OvmTest, RejectsNullRequestAndRequestWithoutPayload) {
    auto distributor = vm_->getCmdDistributor();
    const RunOptions options = queuedOptions();
    try {
        distributor->enqueueWithFuture(nullptr, options);
        ADD_FAILURE() << "a null request was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "request cannot be null.");
    }
    auto request = std::make_shared<NoInputRequest>("test.any", 0, nullptr, nullptr, "origin");
    // The constructor fills in a payload, so it has to be removed afterwards to reach the second
    // check.
    request->setIIP(nullptr);
    try {
        distributor->enqueueWithFuture(request, options);
        ADD_FAILURE() << "a request without a payload was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "request must contain an IIP.");
    }
}

TEST_F(OvmTest, VmWithoutDistributorIsObservable) {
    vm_->setCmdDistributor(nullptr);
    // Looked up through the factory instead of vm_, to show that the change is visible to code
    // that only knows the current VM.
    EXPECT_EQ(ovm::Factory::getCurrentLocalOVM()->getCmdDistributor(), nullptr);
    // What a caller hands back when there is nothing to run the request.
    auto failed = ovm::makeExceptionalFuture<void>(
        RuntimeException(cmddistributor::status::NotRun, "No CmdDistributor available"));
    ASSERT_TRUE(failed.is_ready());
    const auto error = errorOf(failed);
    ASSERT_TRUE(error.has_value());
    // The literal pins the numeric value of NotRun, which a comparison with the constant itself
    // would not do.
    EXPECT_EQ(error->getExecutionStatus(), 2);
    EXPECT_EQ(error->getMessage(), "No CmdDistributor available");
    EXPECT_TRUE(error->getIdentifier().empty() && error->getReport().empty() &&
                error->getStack().empty());
    vm_->setCmdDistributor(distributor_);
    EXPECT_EQ(ovm::Factory::getCurrentLocalOVM()->getCmdDistributor(), distributor_);
}

TEST_F(OvmTest, TextInputReachesTheFunctionByteForByte) {
    // NUL, high bytes and UTF-8 must all survive: the array holds bytes, not decoded text.
    const std::string session = std::string("s\0id-\xC3\xA9-\xFF\x80", 10);
    std::vector<matrix::CharArray> received;
    // Starts at a value other than the expected 0, so the final check proves that the function
    // stored the count.
    std::size_t outputs = 99;
    define("test.input", [&](const ovm::HostCall& call) {
        received = call.inputs();
        outputs = call.outputCount();
    });
    const RunOptions options = queuedOptions();
    auto future = vm_->getCmdDistributor()->enqueueWithFuture(
        std::make_shared<TextInputRequest>("test.input", std::make_tuple(session), 0, nullptr,
                                           nullptr, "host/tests/ovm_test"),
        options);
    ASSERT_FALSE(errorOf(future).has_value());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], matrix::create(session));
    EXPECT_EQ(received[0].bytes(), session);
    ASSERT_EQ(received[0].size(), session.size());
    for (std::size_t i = 0; i < session.size(); ++i) {
        // Where char is signed, the byte FF reads as -1. The cast turns it into 255, the value the
        // unit must hold.
        EXPECT_EQ(received[0].units()[i], static_cast<unsigned char>(session[i])) << "unit " << i;
    }
    EXPECT_EQ(outputs, 0u);
}

TEST_F(OvmTest, RequestDroppedByHostStopFailsInsteadOfHanging) {
    bool ran = false;
    define("test.never", [&](const ovm::HostCall&) { ran = true; });
    auto future = enqueue("test.never", queuedOptions());
    // Nothing has pumped the queue yet, so the request is still pending when the host stops. The
    // stop itself has to complete the future, which is why it must be ready on the next line.
    orlix::host::stop();
    ASSERT_TRUE(future.is_ready());
    const auto error = errorOf(future);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->getExecutionStatus(), cmddistributor::status::NotRun);
    EXPECT_NE(error->getMessage().find("host stopped"), std::string::npos) << error->getMessage();
    EXPECT_FALSE(ran);

    // Enqueued after the stop: refused at once, same error.
    auto late = vm_->getCmdDistributor()->enqueueWithFuture(
        std::make_shared<NoInputRequest>("test.never", 0, nullptr, nullptr, "origin"),
        queuedOptions());
    ASSERT_TRUE(late.is_ready());
    EXPECT_EQ(errorOf(late)->getExecutionStatus(), cmddistributor::status::NotRun);
    EXPECT_FALSE(ran);
}

TEST_F(OvmTest, WaiterOnAnotherThreadIsReleasedByHostStop) {
    define("test.never", [](const ovm::HostCall&) {});
    // Holds back the stop until the request is queued. If the stop came first, the request would
    // be refused on arrival and the release of a blocked waiter would go untested.
    std::promise<void> enqueued;
    std::optional<int> status;
    bool timedOut = false;
    std::thread waiter([&] {
        auto future = enqueue("test.never", queuedOptions());
        enqueued.set_value();
        // Off the main thread a wait blocks; bounded so a fault fails instead of hanging.
        if (future.wait_for(kDeadline) != boost::future_status::ready) {
            timedOut = true;
            return;
        }
        if (const auto error = errorOf(future)) {
            status = error->getExecutionStatus();
        }
    });
    ASSERT_EQ(enqueued.get_future().wait_for(kDeadline), std::future_status::ready);
    orlix::host::stop();
    // The join also orders memory: status and timedOut are plain variables written by the waiter,
    // so they may be read only after it.
    waiter.join();
    EXPECT_FALSE(timedOut) << "the waiter was not released when the host stopped";
    // An empty optional differs from every status, so a request that completed normally fails this
    // check as well.
    EXPECT_EQ(status, cmddistributor::status::NotRun);
}

TEST_F(OvmTest, RequestFromAWorkerRunsOnTheMainThreadAndItsWaitBlocks) {
    std::atomic<bool> onMainThread{false};
    define("test.fromWorker",
           [&](const ovm::HostCall&) { onMainThread = orlix::host::isMainThread(); });
    // Atomic because the pumping thread polls it while the worker is still running. The initial -1
    // means no outcome yet.
    std::atomic<int> outcome{-1};  // 0 completed, 1 failed, 2 timed out
    std::thread worker([&] {
        auto future = enqueue("test.fromWorker", queuedOptions());
        if (future.wait_for(kDeadline) != boost::future_status::ready) {
            outcome = 2;
            return;
        }
        outcome = errorOf(future) ? 1 : 0;
    });
    // The main thread must pump before it joins. Joining first would block the very thread that
    // has to run the request, and the worker would end with outcome 2.
    pumpUntil([&] { return outcome.load() != -1; }, "the worker's request");
    worker.join();
    EXPECT_EQ(outcome, 0);
    EXPECT_TRUE(onMainThread);
}

TEST_F(OvmTest, OutputAndErrorTextGoToTheRequestsSinks) {
    // Both writes come before the throw, so their text is expected in the sinks even though the
    // call fails.
    define("test.noisy", [](const ovm::HostCall& call) {
        call.writeOut("out text");
        call.writeErr("warning\n");
        throw std::runtime_error("boom");
    });
    struct Row {
        const char* name;
        SinkTraits traits;
        std::string expectedErr;
    };
    // Only a sink marked ErrorChannel also receives the line describing the failure. A plain sink
    // gets just what the function wrote, while the future reports the error in both cases.
    const std::vector<Row> rows{
        {"error channel",
         {SinkTraits::Unbuffered, SinkTraits::ErrorChannel},
         "warning\nError in test.noisy: boom\n"},
        {"plain sink", {SinkTraits::Unbuffered}, "warning\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh buffers for each row keep text from one row out of the next. They outlive the
        // request because errorOf waits for it within the same iteration.
        std::stringbuf outBuffer;
        std::stringbuf errBuffer;
        RunOptions options = queuedOptions();
        options.setErrStream(&errBuffer, row.traits);
        auto future = enqueue("test.noisy", options, RunOptions::createSink(&outBuffer, {}));
        ASSERT_TRUE(errorOf(future).has_value());
        EXPECT_EQ(outBuffer.str(), "out text");
        EXPECT_EQ(errBuffer.str(), row.expectedErr);
    }

    // A discarding buffer swallows it all, and the failure is still reported.
    RunOptions options = queuedOptions();
    options.setErrStream(std::make_shared<services::io::OrlixNoOutputStreamBuffer>(),
                         {SinkTraits::Unbuffered, SinkTraits::ErrorChannel});
    auto future = enqueue("test.noisy", options);
    EXPECT_EQ(errorOf(future)->getMessage(), "boom");
}

TEST_F(OvmTest, VmAdaptsOnlyMissingSinks) {
    std::stringbuf buffer;
    const SinkPtr given = RunOptions::createSink(&buffer, {});
    // Compares pointers: a sink that was supplied must come back as the same object, not wrapped.
    // Only a null one is replaced.
    EXPECT_EQ(vm_->getErrSink(given), given);
    EXPECT_EQ(vm_->getOutSink(given), given);
    const SinkPtr console = vm_->getErrSink(nullptr);
    ASSERT_NE(console, nullptr);
    EXPECT_TRUE(console->traits().has(SinkTraits::ErrorChannel));
    ASSERT_NE(vm_->getOutSink(nullptr), nullptr);
}

TEST(RunOptions, RejectsUnknownModesAndMissingBuffers) {
    RunOptions options;
    EXPECT_EQ(options.getDequeueMode(), WhenToDequeue::Immediately);
    options.setDequeueMode(WhenToDequeue(1));
    EXPECT_EQ(options.getDequeueMode(), WhenToDequeue::InQueueOrder);
    // Casting an integer to the enum compiles for values that name no mode, so the range is
    // checked at run time, both here and in the constructor below.
    EXPECT_THROW(options.setDequeueMode(WhenToDequeue(7)), std::invalid_argument);
    EXPECT_THROW(RunOptions(WhenToDequeue(-1), std::nullopt), std::invalid_argument);
    EXPECT_THROW(RunOptions::createSink(static_cast<std::streambuf*>(nullptr), {}),
                 std::invalid_argument);
    EXPECT_THROW(SinkTraits({SinkTraits::TraitFlags(40)}), std::invalid_argument);
}

TEST(HostFunctionRegistry, DefineReplaceUndefine) {
    ovm::HostFunctionRegistry registry;
    EXPECT_THROW(registry.define("", [](const ovm::HostCall&) {}), std::invalid_argument);
    EXPECT_THROW(registry.define("f", nullptr), std::invalid_argument);
    int which = 0;
    registry.define("f", [&](const ovm::HostCall&) { which = 1; });
    // A second define under the same name replaces the first without an error, so the call below
    // must set 2, not 1.
    registry.define("f", [&](const ovm::HostCall&) { which = 2; });
    const std::vector<matrix::CharArray> none;
    // Calls the function directly on this thread, with no queue or distributor involved.
    registry.find("f")(ovm::HostCall("f", none, 0, nullptr, nullptr));
    EXPECT_EQ(which, 2);
    EXPECT_TRUE(registry.undefine("f"));
    // The result tells whether something was removed, so a repeated undefine is harmless and
    // returns false.
    EXPECT_FALSE(registry.undefine("f"));
    // Looking up a missing name yields an empty callable that tests false; it does not throw, so
    // callers must check it before calling.
    EXPECT_FALSE(registry.find("f"));
    EXPECT_FALSE(registry.isDefined("f"));
}

}  // namespace

/*
 * Exercises dashboard::callHostFunction, which runs a named host function either while its caller
 * waits or after the caller has gone on. The fixture's define wraps each function so that a run is
 * first appended to calls_ and only then handed to a body that may throw, so a failing run is
 * recorded too. After a waiting call the record is checked at once; after a non-waiting call the
 * test first pumps the main thread. errorOf turns a waiting call's exception into an optional,
 * whose status and message the tests compare.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostFunctionCall.hpp"
#include "cmddistributor/RuntimeException.hpp"
#include "orlix/host/MainThread.hpp"
#include "ovm/OVM.hpp"
#include "support/HostFunctionTest.hpp"

namespace {

using cmddistributor::RuntimeException;
using orlix::testing::pumpUntil;

// What one run of a host function saw.
struct Call {
    std::vector<std::string> inputs;
    std::size_t outputCount = 0;
    bool onMainThread = false;
};

class HostFunctionCallTest : public orlix::testing::HostFunctionTest {
  protected:
    // Defines `name` to record its calls in `calls_`, then run `body` (which may throw).
    void define(const std::string& name, std::function<void(const ovm::HostCall&)> body = {}) {
        // The base class must be named here: an unqualified define would pick this same function
        // again and recurse without end.
        HostFunctionTest::define(name, [this, body](const ovm::HostCall& call) {
            Call seen;
            for (const auto& input : call.inputs()) {
                seen.inputs.push_back(input.bytes());
            }
            seen.outputCount = call.outputCount();
            seen.onMainThread = orlix::host::MainThread::instance().isMainThread();
            calls_.push_back(std::move(seen));
            if (body) {
                body(call);
            }
        });
    }

    // Makes a waiting call and copies the RuntimeException it raises, or gives nullopt when it
    // returns normally. An exception of another type is not caught, so a failure that was not
    // converted ends the test.
    static std::optional<RuntimeException> errorOf(const std::string& name,
                                                   std::optional<std::string> input) {
        try {
            dashboard::callHostFunction(name, std::move(input), true);
        } catch (const RuntimeException& error) {
            return error;
        }
        return std::nullopt;
    }

    std::vector<Call> calls_;
};

TEST_F(HostFunctionCallTest, WaitingCallRunsOnTheMainThreadWithItsOneInputBeforeReturning) {
    define("test.open");
    // Bytes that are not UTF-8 must arrive unchanged: the input is the caller's text as is.
    const std::string session = "session-\xC3\xA9-\xFF";
    dashboard::callHostFunction("test.open", session, true);
    ASSERT_EQ(calls_.size(), 1u) << "a waiting call must return only after the function ran";
    EXPECT_EQ(calls_[0].inputs, std::vector<std::string>{session});
    EXPECT_EQ(calls_[0].outputCount, 0u);
    EXPECT_TRUE(calls_[0].onMainThread);

    // No input at all must reach the function as an empty list, not as one empty string.
    dashboard::callHostFunction("test.open", std::nullopt, true);
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_TRUE(calls_[1].inputs.empty());
}

TEST_F(HostFunctionCallTest, FailuresReachAWaitingCallerAndErrorOutputIsDiscarded) {
    define("test.failsRuntime", [](const ovm::HostCall& call) {
        call.writeErr("written to the error stream\n");
        throw RuntimeException(1, "scripted failure", "test:failed");
    });
    define("test.failsStd", [](const ovm::HostCall&) { throw std::runtime_error("boom"); });
    struct Row {
        std::string function;
        int status;
        std::string message;
    };
    // Three sources of failure: a RuntimeException keeps its own status and message, another
    // standard exception gets FunctionFailed with its what() text, and a name that was never
    // defined gets NotRun.
    const std::vector<Row> rows{
        {"test.failsRuntime", 1, "scripted failure"},
        {"test.failsStd", cmddistributor::status::FunctionFailed, "boom"},
        {"test.undefined", cmddistributor::status::NotRun, "Undefined function 'test.undefined'."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.function);
        // The host's console error stream is standard error; nothing may reach it.
        ::testing::internal::CaptureStderr();
        const auto error = errorOf(row.function, "s");
        // The capture ends before the assertions, because a failing ASSERT leaves the test and
        // would otherwise leave standard error redirected.
        const std::string written = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(error.has_value()) << "the failure was not reported";
        EXPECT_EQ(error->getExecutionStatus(), row.status);
        EXPECT_EQ(error->getMessage(), row.message);
        EXPECT_EQ(written, "");
    }
}

TEST_F(HostFunctionCallTest, WithoutDistributorAWaitingCallFailsAndNoRequestIsMade) {
    define("test.open");
    vm_->setCmdDistributor(nullptr);
    const auto error = errorOf("test.open", "s");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->getExecutionStatus(), 2);
    EXPECT_EQ(error->getMessage(), "No CmdDistributor available");
    EXPECT_EQ(error->getIdentifier(), "");
    EXPECT_EQ(error->getReport(), "");
    EXPECT_TRUE(error->getStack().empty());

    // Not waiting, the same condition is silent.
    EXPECT_NO_THROW(dashboard::callHostFunction("test.open", std::nullopt, false));
    // With the distributor back and the main thread pumped, a request that had been kept from
    // either call would get its chance to run. calls_ staying empty shows that none was made.
    vm_->setCmdDistributor(distributor_);
    orlix::testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(calls_.empty());
}

TEST_F(HostFunctionCallTest, NonWaitingCallReturnsBeforeTheFunctionRunsAndItRunsLater) {
    // The body throws after its run is recorded, so calls_ still grows, while the exception must
    // reach neither the caller nor the pumping test.
    define("test.shutdown", [](const ovm::HostCall&) { throw std::runtime_error("ignored"); });
    EXPECT_NO_THROW(dashboard::callHostFunction("test.shutdown", std::nullopt, false));
    EXPECT_TRUE(calls_.empty()) << "a non-waiting call must not run the function itself";
    pumpUntil([&] { return !calls_.empty(); }, "the queued function to run");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_TRUE(calls_[0].inputs.empty());
    EXPECT_EQ(calls_[0].outputCount, 0u);
}

}  // namespace

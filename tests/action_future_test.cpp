/*
 * Checks ActionFuture on its own, without a running host: the state of a new future, the status
 * texts, the replacement of value and status, and the arithmetic that turns a creation time and a
 * timeout into a deadline. Creation times are in milliseconds, timeouts and deadlines in seconds.
 * Tests that need exact deadlines pass a fixed creation time instead of reading the clock. The
 * default timeout is shared by the whole process, so the fixture saves it before each test and
 * puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "ActionFuture.hpp"

namespace {

using dashboard::ActionFuture;
using dashboard::ActionStatus;

// Restores the process-wide default timeout that a test changes.
class ActionFutureTest : public ::testing::Test {
  protected:
    void SetUp() override { savedDefault = ActionFuture::getDefaultTimeout(); }
    void TearDown() override { ActionFuture::setDefaultTimeout(savedDefault); }

    // Also serves as the expected starting value in the test of the default timeout.
    double savedDefault = 0.0;
};

TEST_F(ActionFutureTest, NewFutureIsStartedWithNullValueAndCurrentTimestamp) {
    // Clock readings on both sides of the construction bound the timestamp, so the test needs no
    // exact time.
    const std::int64_t before = ActionFuture::nowMs();
    auto future = std::make_shared<ActionFuture>(u"actionDone", 7.25);
    const std::int64_t after = ActionFuture::nowMs();

    EXPECT_EQ(future->getStatus(), ActionStatus::STARTED);
    EXPECT_EQ(future->getStatusText(), u"STARTED");
    EXPECT_EQ(future->getValue(), u"null");
    EXPECT_EQ(future->getTimeout(), 7.25);
    EXPECT_GE(future->getTimestamp(), before);
    EXPECT_LE(future->getTimestamp(), after);
    // Milliseconds since the epoch, not seconds or nanoseconds: somewhere after 2020.
    EXPECT_GT(future->getTimestamp(), std::int64_t{1'577'836'800'000});
    // A value in seconds would be about a thousandth of the lower bound, and one in nanoseconds
    // far above this upper one.
    EXPECT_LT(future->getTimestamp(), std::int64_t{1'577'836'800'000} * 10);

    EXPECT_EQ(future->getSharingType(), 0);
    EXPECT_EQ(future->getFullyQualifiedOcosTypeName(), "dashboard.internal.ActionFuture");
    // Owned through shared_ptr, so the class system can bind it.
    EXPECT_EQ(future->sharedFromThis<ActionFuture>(), future);
}

TEST_F(ActionFutureTest, StatusTexts) {
    EXPECT_EQ(dashboard::actionStatusText(ActionStatus::STARTED), u"STARTED");
    EXPECT_EQ(dashboard::actionStatusText(ActionStatus::COMPLETED), u"COMPLETED");
    EXPECT_EQ(dashboard::actionStatusText(ActionStatus::ERRORED), u"ERRORED");
    // Pins the numeric values as well as the texts, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(ActionStatus::STARTED), 0);
    EXPECT_EQ(static_cast<int>(ActionStatus::COMPLETED), 1);
    EXPECT_EQ(static_cast<int>(ActionStatus::ERRORED), 2);
}

TEST_F(ActionFutureTest, ValueAndStatusAreReplaced) {
    ActionFuture future(u"ev", 1.0, 0);
    future.setValue(u"{\"answer\":\"Grüße\"}");
    future.setStatus(ActionStatus::COMPLETED);
    EXPECT_EQ(future.getValue(), u"{\"answer\":\"Grüße\"}");
    EXPECT_EQ(future.getStatusText(), u"COMPLETED");
}

TEST_F(ActionFutureTest, FinalTimeoutArithmetic) {
    struct Case {
        const char* name;
        std::int64_t timestampMs;
        double timeout;
        std::uint64_t expected;
    };
    // The timeout is added before the fraction is dropped: 12345 ms and 1.5 s make 13.845, which
    // gives 13. Likewise a 600 ms part plus 0.5 s makes 1.1 and reaches the next second, while 400
    // ms makes 0.9 and does not. For the negative case, 10 - 2.5 is 7.5, which gives 7.
    const Case cases[] = {
        {"fractional result truncated", 12'345, 1.5, 13},
        {"ms part 600 plus half a second reaches the next second", 1'700'000'000'600, 0.5,
         1'700'000'001},
        {"ms part 400 plus half a second stays in the second", 1'700'000'000'400, 0.5,
         1'700'000'000},
        {"zero timeout is the creation second", 1'700'000'000'999, 0.0, 1'700'000'000},
        {"default timeout", 1'700'000'000'000, 60.0, 1'700'000'060},
        {"negative timeout moves the deadline back", 10'000, -2.5, 7},
        {"deadline before the epoch is clamped to zero", 1'000, -5.0, 0},
        {"NaN is no deadline", 1'000, std::nan(""), 0},
        {"beyond the range is the largest value", 1'000, 1e300,
         std::numeric_limits<std::uint64_t>::max()},
        {"infinity is the largest value", 1'000, std::numeric_limits<double>::infinity(),
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ActionFuture::finalTimeout(c.timestampMs, c.timeout), c.expected);
        // The static function and the member must agree for every row.
        EXPECT_EQ(ActionFuture(u"ev", c.timeout, c.timestampMs).getFinalTimeout(), c.expected);
    }
}

TEST_F(ActionFutureTest, SetTimeoutMovesFinalTimeoutButNotTimestamp) {
    // The creation time is 5000.25 s. It gives 5000 with no timeout, and 5030.25, cut to 5030,
    // once the timeout is 30.
    ActionFuture future(u"ev", 0.0, 5'000'250);
    EXPECT_EQ(future.getFinalTimeout(), 5'000u);
    // With a zero timeout the deadline equals the timestamp in whole seconds.
    EXPECT_EQ(future.getFinalTimeout(), static_cast<std::uint64_t>(future.getTimestamp() / 1000));

    future.setTimeout(30.0);
    EXPECT_EQ(future.getTimeout(), 30.0);
    EXPECT_EQ(future.getTimestamp(), 5'000'250);
    EXPECT_EQ(future.getFinalTimeout(), 5'030u);
}

TEST_F(ActionFutureTest, DefaultTimeoutIsProcessWideAndReadAtCreation) {
    // Holds only while tests that ran earlier in the process have put the default back.
    EXPECT_EQ(savedDefault, 60.0) << "the default starts at 60 seconds";

    // The default is passed in as a plain number, so the older future keeps its 60 seconds when
    // the default changes to 5.
    auto older = std::make_shared<ActionFuture>(u"ev", ActionFuture::getDefaultTimeout());
    ActionFuture::setDefaultTimeout(5.0);
    EXPECT_EQ(ActionFuture::getDefaultTimeout(), 5.0);
    auto newer = std::make_shared<ActionFuture>(u"ev", ActionFuture::getDefaultTimeout());

    EXPECT_EQ(older->getTimeout(), 60.0);
    EXPECT_EQ(newer->getTimeout(), 5.0);
}

}  // namespace

// Actions and state queries: the events host code sends the front end, and the futures that
// the front end's "frontEndUiEvent" answers complete.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ActionFuture.hpp"
#include "UiService.hpp"
#include "support/HostTest.hpp"
#include "support/TestFrontEnd.hpp"
#include "support/UiServiceTestKit.hpp"

using alm::JsonType;
using dashboard::ActionFuture;
using dashboard::ActionStatus;
using dashboard::UiService;
using orlix::testing::TestFrontEnd;

namespace {

// Absence can only be tested by waiting: an event that should not be sent gets this long to turn
// up, and every run spends the time in full.
constexpr auto kQuiet = std::chrono::milliseconds(50);

}  // namespace

// Joins a service and a test front end under the same id, "s1". A test calls the service, reads
// the event that reaches the front end, replies through answer() and then checks the future with
// stateOf().
class UiServiceActionsTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // Capturing starts before the service exists, so whatever the service logs from its
        // creation on can be seen.
        logs = std::make_unique<orlix::testing::LogCapture>();
        frontEnd = std::make_unique<TestFrontEnd>("s1");
        service = orlix::testing::makeUiService("s1");
    }
    void TearDown() override {
        // Taken down in reverse order of set-up: the service goes while the front end and the log
        // capture still exist, and the base class comes last.
        service.reset();
        frontEnd.reset();
        logs.reset();
        HostTest::TearDown();
    }

    // The front end's answer, as it sends it.
    void answer(const std::string& session, const std::string& eventName, const JsonType& timestamp,
                const std::string& value) {
        // Sent as a front-end request and not as a direct method call, so the conversion of the
        // arguments is tested too. The timestamp is passed as JSON to let a test send -1 or a
        // fraction.
        const auto id = frontEnd->request("UiService", "frontEndUiEvent",
                                          {{"sessionId", session},
                                           {"eventName", eventName},
                                           {"timestamp", timestamp},
                                           {"value", value}});
        // The reply is awaited, so futures can be checked as soon as answer() returns. A failed
        // ASSERT leaves only this helper, and the calling test goes on.
        const auto reply = frontEnd->waitForReply(id);
        ASSERT_TRUE(reply);
        // This reply is the same whether or not the event completed a future; only the future's
        // own state tells.
        EXPECT_EQ(reply->text, R"({"error":"","messageId":)" + std::to_string(id) +
                                   R"(,"payload":"{\"result\":null}"})");
    }

    // Status and value in one string, so one comparison covers both: "STARTED null" while pending,
    // "COMPLETED 42" after an answer with the value 42.
    static std::string stateOf(const ActionFuture& future) {
        return fl::i18n::ustring_to_utf8(future.getStatusText()) + " " +
               fl::i18n::ustring_to_utf8(future.getValue());
    }

    std::unique_ptr<orlix::testing::LogCapture> logs;
    std::unique_ptr<TestFrontEnd> frontEnd;
    std::shared_ptr<UiService> service;
};

TEST_F(UiServiceActionsTest, ExecuteActionSendsItsEventAndLogsIt) {
    // In order: the action, the event that will resolve the future, the session, the timeout and
    // the arguments as text.
    const auto future = service->executeAction(u"open-chart", u"chartOpened", u"tab-1", 5.0, u"[]");
    ASSERT_NE(future, nullptr);
    EXPECT_EQ(stateOf(*future), "STARTED null");
    EXPECT_EQ(future->getTimeout(), 5.0);

    const auto event = frontEnd->waitForEvent("executeAction");
    ASSERT_TRUE(event);
    // The resolve event and the timeout stay on the host side: neither "chartOpened" nor 5.0
    // appears in what the front end receives.
    EXPECT_EQ(event->text,
              R"({"eventName":"executeAction","eventPayload":{"ActionId":"open-chart",)"
              R"("Arguments":"[]","SessionId":"tab-1","projectPath":""}})");

    const auto records = logs->records("UiService");
    ASSERT_EQ(records.size(), 4u);
    // The logged payload has no projectPath, although the event that was sent carries an empty
    // one.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"executeAction with sessionid '{0}'", "tab-1"},
        {"executeAction with resolveEvent '{0}'", "chartOpened"},
        {"executeAction with actionId '{0}'", "open-chart"},
        {"executeAction event emitted with payload '{0}'",
         R"({"ActionId":"open-chart","Arguments":"[]","SessionId":"tab-1"})"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].level, "INFO");
        // The recorded name is the full signature, so a change to a parameter type of
        // executeAction has to be repeated here.
        EXPECT_EQ(records[i].function,
                  "virtual std::shared_ptr<dashboard::ActionFuture> "
                  "dashboard::UiService::executeAction(const ustring&, const ustring&, const "
                  "ustring&, double, const ustring&)");
        EXPECT_EQ(records[i].messageFormat, expected[i].first);
        EXPECT_EQ(records[i].arguments, std::vector<std::string>{expected[i].second});
    }

    // The answer bears the resolve event's name, not "executeAction". Its timestamp is put 1 ms
    // after the future's, because an earlier one would not match.
    answer("tab-1", "chartOpened", future->getTimestamp() + 1, "42");
    EXPECT_EQ(stateOf(*future), "COMPLETED 42");
}

TEST_F(UiServiceActionsTest, ArgumentsTravelAsTextNeverAsJson) {
    // The returned future is dropped at once, and the event is sent all the same.
    service->executeAction(u"a", u"r", u"s", 1.0, u"[1, {\"x\": \"ü\"}]");
    const auto event = frontEnd->waitForEvent("executeAction");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->eventPayload.at("Arguments"), "[1, {\"x\": \"ü\"}]");
}

TEST_F(UiServiceActionsTest, GetStateNamesAFreshResolveEventEachTime) {
    const auto first = service->getState(u"selection", u"tab-1", 10.0);
    const auto second = service->getState(u"selection", u"tab-1", 0.0);
    const auto firstEvent = frontEnd->waitForEvent("getState");
    const auto secondEvent = frontEnd->waitForEvent("getState");
    ASSERT_TRUE(firstEvent);
    ASSERT_TRUE(secondEvent);
    // Unlike executeAction, getState leaves no records.
    EXPECT_TRUE(logs->records("UiService").empty());

    const std::string firstId = firstEvent->eventPayload.at("ResolveUUID");
    const std::string secondId = secondEvent->eventPayload.at("ResolveUUID");
    // A random (version 4) UUID in lower case: the third group starts with 4, the fourth with 8,
    // 9, a or b.
    static const std::regex form(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(firstId, form)) << firstId;
    EXPECT_NE(firstId, secondId);
    EXPECT_EQ(firstEvent->text, R"({"eventName":"getState","eventPayload":{"ResolveUUID":")" +
                                    firstId +
                                    R"(","SessionId":"tab-1","StateString":"selection",)"
                                    R"("projectPath":""}})");

    // Each answer resolves only its own future.
    answer("tab-1", secondId, second->getTimestamp() + 1, "\"b\"");
    // The second query is answered first, so a service that matched by order and not by id would
    // have completed the wrong future. Its timeout of 0 does not keep it from completing.
    EXPECT_EQ(stateOf(*first), "STARTED null");
    EXPECT_EQ(stateOf(*second), "COMPLETED \"b\"");
    answer("tab-1", firstId, first->getTimestamp() + 1, "\"a\"");
    EXPECT_EQ(stateOf(*first), "COMPLETED \"a\"");
}

TEST_F(UiServiceActionsTest, AnEventResolvesOnlyAFuturePendingSinceBeforeIt) {
    const auto future = service->registerActionFuture(u"done", u"tab-1", 0.0);
    const std::int64_t created = future->getTimestamp();
    orlix::testing::pumpFor(kQuiet);
    EXPECT_TRUE(frontEnd->events().empty()) << "registering sends nothing";
    EXPECT_TRUE(logs->records("UiService").empty()) << "registering logs nothing";

    struct Row {
        std::string name;
        std::string session;
        std::string eventName;
        JsonType timestamp;
    };
    const std::vector<Row> unresolved = {
        {"same time", "tab-1", "done", created},
        {"earlier", "tab-1", "done", created - 1},
        {"fraction truncated to the same time", "tab-1", "done", created + 0.9},
        {"fraction truncated to the millisecond before", "tab-1", "done", created - 0.1},
        {"-1 wraps, and compares as -1", "tab-1", "done", -1},
        {"other letter case", "tab-1", "Done", created + 1},
        {"other session", "tab-2", "done", created + 1},
    };
    for (const auto& row : unresolved) {
        SCOPED_TRACE(row.name);
        answer(row.session, row.eventName, row.timestamp, "1");
        EXPECT_EQ(stateOf(*future), "STARTED null");
    }
    // The next millisecond resolves it, even past its final timeout (0 s); later answers
    // change nothing.
    answer("tab-1", "done", created + 1.9, "first");
    EXPECT_EQ(stateOf(*future), "COMPLETED first");
    answer("tab-1", "done", created + 5, "second");
    EXPECT_EQ(stateOf(*future), "COMPLETED first");
}

TEST_F(UiServiceActionsTest, PendingFuturesOfOneKeyResolveOldestFirst) {
    auto dropped = service->registerActionFuture(u"done", u"tab-1", 1.0);
    const auto older = service->registerActionFuture(u"done", u"tab-1", 1.0);
    const auto newer = service->registerActionFuture(u"done", u"tab-1", 1.0);
    // Later than all three futures, so the timestamp alone would admit any of them and the order
    // of registration has to decide. Each answer completes one future.
    const std::int64_t after = newer->getTimestamp() + 1;
    // Shows that the service does not keep a future alive: once the caller lets go of it, the
    // object is gone, though it was registered and still pending.
    std::weak_ptr<ActionFuture> droppedWeak = dropped;
    dropped.reset();
    ASSERT_TRUE(droppedWeak.expired());

    // The dropped future's entry is passed over (and purged); the oldest live one matches.
    answer("tab-1", "done", after, "1");
    EXPECT_EQ(stateOf(*older), "COMPLETED 1");
    EXPECT_EQ(stateOf(*newer), "STARTED null");
    answer("tab-1", "done", after, "2");
    EXPECT_EQ(stateOf(*older), "COMPLETED 1");
    EXPECT_EQ(stateOf(*newer), "COMPLETED 2");
}

TEST_F(UiServiceActionsTest, FrontEndEventsAreLoggedInOrder) {
    // No future is registered for this key; the event is logged nonetheless.
    answer("tab-1", "done", 5, "v");
    const auto records = logs->records("UiService");
    std::vector<std::string> infos;
    for (const auto& record : records) {
        // Records of other levels are passed over, so they can neither satisfy nor break the
        // comparison below.
        if (record.level == "INFO") {
            EXPECT_EQ(record.function,
                      "alm::JsonType dashboard::UiService::frontEndUiEvent(const ustring&, const "
                      "ustring&, uint64_t, const ustring&)");
            infos.push_back(record.text);
        }
    }
    EXPECT_EQ(infos, (std::vector<std::string>{"FrontEnd Event with sessionid 'tab-1' received",
                                               "FrontEnd Event with id 'done' received",
                                               "FrontEnd Event with value 'v' received"}));
}

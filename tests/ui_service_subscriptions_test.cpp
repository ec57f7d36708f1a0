// Project event subscription: a project's service events reach the front end while it is
// subscribed to that project, and stop on unsubscription, project close and destruction.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UiService.hpp"
#include "metric/ConfigurationService.hpp"
#include "support/HostTest.hpp"
#include "support/TestFrontEnd.hpp"
#include "support/UiServiceTestKit.hpp"

using alm::JsonType;
using dashboard::ProjectServiceAccessor;
using dashboard::UiService;
using orlix::testing::FakeService;
using orlix::testing::TempProject;
using orlix::testing::TestFrontEnd;

namespace {

// Checks when a UiService connects to a project's services, when it disconnects, and what it
// leaves behind if connecting fails. Most tests use forwardedChanges as a probe: it causes one
// configuration change and counts the copies that arrive, so the number equals the live
// connections to that service. Subscriptions mostly go through REST requests that wait for their
// reply, which means they have taken effect before the probe runs. The last test installs fake
// services in the accessor table and makes chosen steps throw. kQuiet is how long the main-thread
// queue is pumped before events are counted.
constexpr auto kQuiet = std::chrono::milliseconds(50);

}  // namespace

// Fixture with one session, one open project and the helpers that change and probe the
// subscription state. Unlike the project itself, which tests may close and reopen, the service is
// meant to live through the whole test.
class UiServiceSubscriptionTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        frontEnd = std::make_unique<TestFrontEnd>("s1");
        project = std::make_unique<TempProject>();
        service = orlix::testing::makeUiService("s1");
    }
    void TearDown() override {
        // The service is released while the front end and project still exist, so its connections
        // end before the objects on either side of them go away.
        service.reset();
        frontEnd.reset();
        project.reset();
        HostTest::TearDown();
    }

    // Sends a REST request and waits for its reply. Failures are recorded without ending the test,
    // and a missing reply or an empty payload gives a null JSON value instead of being parsed.
    JsonType rest(const std::string& serviceClass, const std::string& call,
                  const JsonType& payload) {
        const auto id = frontEnd->request(serviceClass, call, payload);
        const auto reply = frontEnd->waitForReply(id);
        EXPECT_TRUE(reply) << call;
        EXPECT_EQ(reply ? reply->error : "", "") << call;
        return reply && !reply->payload.empty() ? reply->payloadJson() : JsonType();
    }
    void subscribe(const std::string& path) {
        rest("UiService", "subscribeToProjectEvents", {{"projectPath", path}});
    }
    void unsubscribe(const std::string& path) {
        rest("UiService", "unsubscribeToProjectEvents", {{"projectPath", path}});
    }

    // Changes a configuration value on this thread, which makes the project's configuration
    // service emit "configurationChanged"; returns how many of those reached the front end.
    std::size_t forwardedChanges() {
        // Drops events from earlier steps, so the count covers just the change made below.
        frontEnd->clear();
        // Fetched on each call instead of being kept in the fixture, because some tests close and
        // reopen the project between two probes.
        const auto configuration = metric::ConfigurationService::get(project->hostPath());
        // ASSERT macros need a function returning void, so the check records the failure and the
        // following condition guards the use. Writing the same value again still emits an event,
        // which lets the probe be repeated.
        EXPECT_NE(configuration, nullptr);
        if (configuration) {
            configuration->serviceCall("setConfigurationValue", {{"key", "k"}, {"value", 1}});
        }
        orlix::testing::pumpFor(kQuiet);
        return frontEnd->eventCount("configurationChanged");
    }

    std::unique_ptr<TestFrontEnd> frontEnd;
    std::unique_ptr<TempProject> project;
    std::shared_ptr<UiService> service;
};

TEST_F(UiServiceSubscriptionTest, ForwardsOnlyWhileSubscribedAndOncePerPath) {
    EXPECT_EQ(forwardedChanges(), 0u);

    subscribe(project->path());
    EXPECT_EQ(forwardedChanges(), 1u);
    const auto event = frontEnd->events().front();
    // The event carries the service's own key and value plus the project path. The path goes
    // through dump so that any characters JSON must escape match the sent text.
    EXPECT_EQ(event.text, R"({"eventName":"configurationChanged","eventPayload":{"key":"k",)"
                          R"("projectPath":)" +
                              JsonType(project->path()).dump() + R"(,"value":1}})");

    // Subscribing twice does not add a second connection, and it is not counted either: the single
    // unsubscription below is enough to stop the events.
    subscribe(project->path());
    EXPECT_EQ(forwardedChanges(), 1u);

    unsubscribe(project->path());
    EXPECT_EQ(forwardedChanges(), 0u);
    unsubscribe(project->path());  // nothing left to drop
    subscribe(project->path());
    EXPECT_EQ(forwardedChanges(), 1u);
}

TEST_F(UiServiceSubscriptionTest, TheEmptyPathIsIgnored) {
    // The request succeeds with a null result, so an empty path is not reported as an error.
    EXPECT_EQ(rest("UiService", "subscribeToProjectEvents", {{"projectPath", ""}}).dump(),
              R"({"result":null})");
    unsubscribe("");
    EXPECT_EQ(forwardedChanges(), 0u);
}

TEST_F(UiServiceSubscriptionTest, TwoSpellingsOfOneFolderAreTwoSubscriptions) {
    subscribe(project->path());
    // Subscriptions are keyed by the path text as given. The trailing slash makes a new key for
    // the same folder, so the one change is forwarded twice.
    subscribe(project->path() + "/");
    EXPECT_EQ(forwardedChanges(), 2u);
    // Each payload names the project as its service knows it.
    for (const auto& event : frontEnd->events()) {
        EXPECT_EQ(event.eventPayload.at("projectPath"), project->path());
    }
    // Removes the entry with exactly this spelling; the other one keeps forwarding, which leaves a
    // count of 1.
    unsubscribe(project->path() + "/");
    EXPECT_EQ(forwardedChanges(), 1u);
}

TEST_F(UiServiceSubscriptionTest, EveryProjectServiceIsForwardedWithItsProjectPath) {
    subscribe(project->path());
    const std::string artifact = std::filesystem::path(project->path()).filename().string();
    struct Row {
        std::string serviceClass;
        std::string call;
        JsonType args;
        std::string event;
    };
    // Each row pairs a call with the event it makes its service emit. A service left out of the
    // subscription would show up as a wait that finds no event.
    const std::vector<Row> rows = {
        {"ProjectService", "setProjectName", {{"name", "Renamed"}}, "projectNameChanged"},
        {"ArtifactService",
         "addArtifact",
         {{"artifactId", "a2"}, {"artifactClass", "model"}},
         "artifactAdded"},
        {"ResultService",
         "setMetric",
         {{"artifactId", artifact}, {"metric", "m"}, {"value", 3}},
         "resultsChanged"},
        {"ExecutionService",
         "runAnalysis",
         {{"artifactId", artifact}, {"steps", 1}, {"stepMillis", 0}},
         "analysisFinished"},
        {"ConfigurationService",
         "setConfigurationValue",
         {{"key", "k"}, {"value", 2}},
         "configurationChanged"},
        {"ReportService", "generateReport", {{"name", "r"}}, "reportGenerated"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.serviceClass);
        // The row is const, so the arguments are copied before the project path is added.
        JsonType args = row.args;
        args["projectPath"] = project->path();
        rest(row.serviceClass, row.call, args);
        const auto event = frontEnd->waitForEvent(row.event);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->eventPayload.at("projectPath"), project->path());
    }
}

TEST_F(UiServiceSubscriptionTest, ProjectCloseEndsTheSubscriptionWhateverThreadClosesIt) {
    struct Row {
        std::string name;
        std::function<void()> close;
    };
    const std::vector<Row> rows = {
        {"host call on the main thread", [this] { project->close(); }},
        {"front-end call on a worker thread",
         [this] {
             EXPECT_EQ(
                 rest("ProjectFactory", "closeProject", {{"projectPath", project->path()}}).dump(),
                 R"({"result":true})");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        subscribe(project->path());
        ASSERT_EQ(forwardedChanges(), 1u);
        row.close();
        // A close made on a worker thread leaves its removal in the main-thread queue. Pumping
        // runs it before the project is reopened.
        orlix::testing::pumpFor(kQuiet);
        project->reopen();
        // Only a subscription that the close removed connects again.
        subscribe(project->path());
        EXPECT_EQ(forwardedChanges(), 1u);
        // Leaves no entry behind, so the next row starts from the same state.
        unsubscribe(project->path());
    }
}

TEST_F(UiServiceSubscriptionTest, AReopenedProjectSubscribedBeforeTheQueuedCloseRunsStays) {
    subscribe(project->path());
    ASSERT_EQ(forwardedChanges(), 1u);
    // Closed on another thread: its removal waits in the main-thread queue while main-thread
    // code reopens the project and subscribes again.
    std::thread closer([this] { project->close(); });
    // Waits for the close to finish without pumping the queue, so the removal it posted is still
    // pending when the project is reopened.
    closer.join();
    project->reopen();
    // Calls the service directly instead of using rest, so the new subscription is made before
    // this thread turns to its queue. The probe then pumps the stale removal, which must leave the
    // new entry alone.
    service->subscribeToProjectEvents(project->path());
    EXPECT_EQ(forwardedChanges(), 1u) << "the queued close removed the fresh subscription";
    unsubscribe(project->path());
    EXPECT_EQ(forwardedChanges(), 0u);
}

TEST_F(UiServiceSubscriptionTest, APathNotOpenYetKeepsAnEmptyEntryUntilUnsubscribed) {
    project->close();
    // With the project closed there is no service to connect to, yet the path is still recorded.
    // Reopening does not fill the entry, so the path has to be unsubscribed and subscribed again.
    subscribe(project->path());
    project->reopen();
    subscribe(project->path());  // the entry exists: nothing happens
    EXPECT_EQ(forwardedChanges(), 0u);
    unsubscribe(project->path());
    subscribe(project->path());
    EXPECT_EQ(forwardedChanges(), 1u);
}

TEST_F(UiServiceSubscriptionTest, DestructionDisconnectsEverySubscription) {
    // Another session keeps the message service, so a leaked connection would still forward.
    const auto other = orlix::testing::makeUiService("other");
    subscribe(project->path());
    ASSERT_EQ(forwardedChanges(), 1u);
    // Drops the fixture's service in mid-test; the later reset in TearDown then finds a null
    // pointer and does nothing.
    service.reset();
    EXPECT_EQ(forwardedChanges(), 0u);
}

// ---- failures during a subscription ----

namespace {

// Two fake project services whose lookups fail on the n-th call (counted over both).
struct FaultyServices {
    std::shared_ptr<FakeService> first = std::make_shared<FakeService>(u"/fake");
    std::shared_ptr<FakeService> second = std::make_shared<FakeService>(u"/fake");
    // Counts lookups across both fakes, starting at 0, so a single number can name any step of a
    // subscription.
    std::atomic<int> calls{0};
    // The count starts at 0 and goes up, so -1 matches no lookup and turns the failure off.
    std::atomic<int> failAt{-1};

    // The accessors keep a pointer to this struct, so it must outlive the service that owns the
    // table. The tests declare the fakes before the service, which destroys them after it.
    void install(UiService::AccessorTable& table) {
        for (const auto& [name, fake] : {std::pair{"FakeA", first}, std::pair{"FakeB", second}}) {
            table.emplace(name,
                          std::make_unique<ProjectServiceAccessor>(
                              [this, fake = fake](const std::string& path,
                                                  bool) -> std::shared_ptr<alm::IServiceConnector> {
                                  // The old count is compared and then raised, so failAt 2 makes
                                  // the third lookup throw. A failing lookup is counted too, which
                                  // means a retry does not hit the same number again.
                                  if (calls++ == failAt.load()) {
                                      throw std::runtime_error("lookup failed");
                                  }
                                  return path == "/fake" ? fake : nullptr;
                              }));
        }
    }
};

}  // namespace

TEST_F(UiServiceSubscriptionTest, AFailedSubscriptionLeavesNothingConnected) {
    // Emits one event from each fake and returns how many arrived: 2 when both are connected, 0
    // when neither is.
    const auto forwardedFakeEvents = [&](FaultyServices& fakes) {
        frontEnd->clear();
        fakes.first->emitGenericEvent(u"fakeEvent", JsonType::object());
        fakes.second->emitGenericEvent(u"fakeEvent", JsonType::object());
        orlix::testing::pumpFor(kQuiet);
        return frontEnd->events().size();
    };
    // Each subscription makes four lookups: two to connect, then two more once it is recorded.
    for (int failAt = 0; failAt < 4; ++failAt) {
        SCOPED_TRACE("lookup " + std::to_string(failAt) + " fails");
        FaultyServices fakes;
        auto faulty = orlix::testing::makeUiServiceWith(
            "faulty", [&](UiService::AccessorTable& table) { fakes.install(table); });
        fakes.failAt = failAt;
        EXPECT_THROW(faulty->subscribeToProjectEvents("/fake"), std::runtime_error);
        // Lookups 0 and 1 belong to the connecting phase, so a failure there must undo everything;
        // with failAt 1 that includes the first fake, already connected. Lookups 2 and 3 come
        // after recording, so the exception still reaches the caller but both connections stay.
        const bool recorded = failAt >= 2;
        EXPECT_EQ(forwardedFakeEvents(fakes), recorded ? 2u : 0u);
        // Unrecorded, a new subscription connects afresh; recorded, it changes nothing.
        fakes.failAt = -1;
        faulty->subscribeToProjectEvents("/fake");
        // The result is 2 in either case. Were a recorded subscription connected again, each event
        // would arrive twice and give 4.
        EXPECT_EQ(forwardedFakeEvents(fakes), 2u);
    }

    SCOPED_TRACE("onAny fails");
    FaultyServices fakes;
    auto faulty = orlix::testing::makeUiServiceWith(
        "faulty", [&](UiService::AccessorTable& table) { fakes.install(table); });
    // Moves the failure from the lookup to the registration of the listener: the first service is
    // found but refuses to be listened to.
    fakes.first->setFailOnListen(true);
    EXPECT_THROW(faulty->subscribeToProjectEvents("/fake"), std::runtime_error);
    EXPECT_EQ(forwardedFakeEvents(fakes), 0u);
    fakes.first->setFailOnListen(false);
    // The retry connects both fakes, which shows that the failed attempt left no entry that would
    // turn this call into a no-op.
    faulty->subscribeToProjectEvents("/fake");
    EXPECT_EQ(forwardedFakeEvents(fakes), 2u);
}

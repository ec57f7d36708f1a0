// UiService as the front end and the host see it: routing of requests to the ten service
// classes, REST replies and error objects, sessions, and the object's lifetime.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FrontEndMessageService.hpp"
#include "UiConfiguration.hpp"
#include "UiService.hpp"
#include "alm/ProjectExceptions.hpp"
#include "connector/common/DataBuffer.hpp"
#include "foundation/core/except/Exception.hpp"
#include "support/HostTest.hpp"
#include "support/TestFrontEnd.hpp"
#include "support/UiServiceTestKit.hpp"

using alm::JsonType;
using dashboard::FrontEndMessage;
using dashboard::UiService;
using orlix::testing::FakeService;
using orlix::testing::FrontEndReply;
using orlix::testing::TempProject;
using orlix::testing::TestFrontEnd;

namespace {

// Pumping time used to show that an event does not arrive. Absence cannot be awaited, so the test
// waits this long and then looks at what was collected.
constexpr auto kQuiet = std::chrono::milliseconds(50);
// Compared as whole text, so key order and the absence of spaces count too.
constexpr const char* kNotHandledReply = R"({"error":"","messageId":0,"payload":""})";

// The routing rows read these values back: one artifact gives "artifactCount":1, the results of m1
// give "complexity":12, and the configuration gives "analysisSteps":4. A change here needs the
// matching change in those rows.
constexpr const char* kDemoProject = R"({
  "name": "Demo",
  "artifacts": [{"id": "m1"}],
  "results": {"m1": {"complexity": 12}},
  "configuration": {"analysisSteps": 4}
})";

// An error that is a host error but carries no message identifier.
struct HostOnlyError : foundation::core::except::IException {
    const char* what() const noexcept override { return "host failure"; }
};

}  // namespace

// Fixture with a log capture and a front end speaking for session "s1". The service and the
// project start out null because each test picks its own moment and order for creating them; some
// events are seen only if the service exists first.
class UiServiceTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        logs = std::make_unique<orlix::testing::LogCapture>();
        frontEnd = std::make_unique<TestFrontEnd>("s1");
    }
    // Resets run before the base class tears down. Left to the fixture's destructor, these objects
    // would outlive whatever HostTest::TearDown() ends. The service goes first, while the front
    // end and the project still exist.
    void TearDown() override {
        service.reset();
        frontEnd.reset();
        project.reset();
        logs.reset();
        HostTest::TearDown();
    }

    // Sends a request and waits for the reply carrying its id. The check is EXPECT because ASSERT
    // cannot be used in a function that returns a value; after a missing reply the caller goes on
    // with a default one, so its later comparisons may add follow-up failures.
    FrontEndReply rest(const std::string& serviceClass, const std::string& call,
                       const JsonType& payload = JsonType::object()) {
        const auto id = frontEnd->request(serviceClass, call, payload);
        auto reply = frontEnd->waitForReply(id);
        EXPECT_TRUE(reply) << serviceClass << "." << call;
        return reply.value_or(FrontEndReply{});
    }

    // The one reply to a request that no handler takes has messageId 0 and empty texts.
    void expectNotHandled(const std::string& serviceClass, const std::string& call,
                          const JsonType& payload) {
        // Earlier replies are dropped so that the count below refers to this request alone.
        // Waiting by id would not work, since the reply has messageId 0 instead of the id that
        // request() returned.
        frontEnd->clear();
        frontEnd->request(serviceClass, call, payload);
        // ASSERT leaves only this helper, not the calling test; it guards the front() call below
        // against an empty list.
        ASSERT_TRUE(frontEnd->waitForReplyCount(1));
        EXPECT_EQ(frontEnd->replies().front().text, kNotHandledReply);
    }

    std::unique_ptr<orlix::testing::LogCapture> logs;
    std::unique_ptr<TestFrontEnd> frontEnd;
    std::unique_ptr<TempProject> project;
    // Shared, so that the lifetime test can watch it through a weak_ptr after giving up this
    // reference.
    std::shared_ptr<UiService> service;
};

TEST_F(UiServiceTest, IdentifiesItselfToTheHost) {
    service = orlix::testing::makeUiService("s1");
    EXPECT_EQ(service->getSharingType(), 0);
    EXPECT_EQ(service->getFullyQualifiedOcosTypeName(), "dashboard.internal.UiService");
    EXPECT_EQ(service->getServiceConnectorID(), u"UIService");
    EXPECT_EQ(service->getSession(), "s1");
}

TEST_F(UiServiceTest, RoutesEveryServiceClassToItsService) {
    // This is the one project the test opens, and the getOpenProjects row expects exactly its path
    // in the list.
    project = std::make_unique<TempProject>(kDemoProject);
    service = orlix::testing::makeUiService("s1");
    const std::string path = project->path();
    // Dumping the path as JSON adds the quotes and escapes it, so a path with a backslash still
    // matches: a\b is expected as "a\\b".
    const JsonType pathText = path;

    struct Row {
        std::string serviceClass;
        std::string call;
        JsonType args;
        // When true, the row's call is first tried with three unusable values of "projectPath"
        // before the real path is filled in.
        bool projectScoped;
        std::string expectedPayload;
    };
    // Expected payloads are complete JSON texts with their keys in sorted order. The layout names
    // are not spelled out: that row asks the shared UiConfiguration directly and expects the
    // routed call to give the same text.
    const std::vector<Row> rows = {
        {"UiService",
         "getAnalysisOptions",
         {{"projectPath", ""}, {"artifactId", ""}, {"artifactClass", ""}},
         false,
         R"({"result":{"AnalyzeLibraries":true,"ModelReferencesSimulationMode":"All"}})"},
        {"UiConfiguration",
         "getLayoutNames",
         {{"projectPath", path}},
         false,
         dashboard::UiConfiguration::getShared()
             ->serviceCall("getLayoutNames", {{"projectPath", path}})
             .dump()},
        {"ProjectFactory", "getOpenProjects", JsonType::object(), false,
         R"({"result":[)" + pathText.dump() + "]}"},
        {"ProjectObserver", "isProjectOpen", {{"projectPath", path}}, false, R"({"result":true})"},
        {"ProjectService", "getProjectInfo", JsonType::object(), true,
         R"({"result":{"artifactCount":1,"name":"Demo","projectPath":)" + pathText.dump() + "}}"},
        {"ArtifactService", "getArtifacts", JsonType::object(), true,
         R"({"result":[{"class":"model","id":"m1","name":"m1"}]})"},
        {"ResultService",
         "getMetrics",
         {{"artifactId", "m1"}},
         true,
         R"({"result":{"complexity":12}})"},
        {"ExecutionService",
         "runAnalysis",
         {{"artifactId", "m1"}, {"steps", 1}, {"stepMillis", 0}},
         true,
         R"({"result":{"artifactId":"m1","status":"completed","steps":1}})"},
        {"ConfigurationService", "getConfiguration", JsonType::object(), true,
         R"({"result":{"analysisSteps":4}})"},
        {"ReportService", "getReports", JsonType::object(), true, R"({"result":[]})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.serviceClass);
        // A copy, because the rows are const and "projectPath" is set to several values in turn.
        JsonType args = row.args;
        if (row.projectScoped) {
            // Without "projectPath", or for a folder that is not open, no service applies.
            expectNotHandled(row.serviceClass, row.call, args);
            // A path below the open project's folder, so a lookup that merely compared the
            // beginning of the path would be caught.
            args["projectPath"] = path + "/not-a-project";
            expectNotHandled(row.serviceClass, row.call, args);
            // A number is not a path: the accessor's type error is the reply's error.
            args["projectPath"] = 5;
            // Unlike the two cases before, this reply carries the request's own id, so it can be
            // awaited with rest().
            const auto typeError = rest(row.serviceClass, row.call, args);
            EXPECT_EQ(typeError.payload, "");
            EXPECT_EQ(
                typeError.error,
                R"({"what":"[json.exception.type_error.302] type must be string, but is number"})");
            args["projectPath"] = path;
        }
        const auto reply = rest(row.serviceClass, row.call, args);
        EXPECT_EQ(reply.error, "");
        EXPECT_EQ(reply.payload, row.expectedPayload);
    }
}

TEST_F(UiServiceTest, ReplyTextsAreExact) {
    service = orlix::testing::makeUiService("s1");

    // The argument "extra" is ignored. The payload is JSON text inside a JSON string, which is why
    // its quotes appear escaped in the expected reply and why a reader has to parse twice.
    const auto id = frontEnd->request(
        "UiService", "getAnalysisOptions",
        {{"projectPath", "p"}, {"artifactId", "a"}, {"artifactClass", "c"}, {"extra", 1}});
    const auto options = frontEnd->waitForReply(id);
    ASSERT_TRUE(options);
    EXPECT_EQ(
        options->text,
        R"({"error":"","messageId":)" + std::to_string(id) +
            R"(,"payload":"{\"result\":{\"AnalyzeLibraries\":true,\"ModelReferencesSimulationMode\":\"All\"}}"})");

    // An unknown call name is answered, with the service's JSON null reply.
    const auto unknownId = frontEnd->request("UiService", "noSuchCall");
    const auto unknown = frontEnd->waitForReply(unknownId);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->text,
              R"({"error":"","messageId":)" + std::to_string(unknownId) + R"(,"payload":"null"})");

    // A missing argument is a host user exception: "id", "msg" and "what".
    const auto missingId = frontEnd->request("UiService", "subscribeToProjectEvents");
    const auto missing = frontEnd->waitForReply(missingId);
    ASSERT_TRUE(missing);
    EXPECT_EQ(
        missing->text,
        R"({"error":"{\"id\":\"alm:project_except:InvalidServiceArgument\",\"msg\":\"The service call argument 'projectPath' is missing.\",\"what\":\"The service call argument 'projectPath' is missing.\"}","messageId":)" +
            std::to_string(missingId) + R"(,"payload":""})");
}

TEST_F(UiServiceTest, ErrorObjectDescribesWhatTheServiceThrew) {
    const auto fake = std::make_shared<FakeService>();
    service = orlix::testing::makeUiServiceWith("s1", [&](UiService::AccessorTable& table) {
        // The lambda holds its own copy of the shared pointer, so the accessor returns the same
        // fake whose handler is replaced for each row below.
        table.emplace("Fake",
                      std::make_unique<dashboard::GlobalServiceAccessor>([fake] { return fake; }));
    });

    struct Row {
        std::string name;
        std::function<void()> raise;
        std::string expectedError;
    };
    // The rows run from the most to the least informative error: a user exception gives id, msg
    // and what; a host or standard exception gives only what; a thrown int has no text of its own,
    // so a fixed one is used.
    const std::vector<Row> rows = {
        {"user exception",
         [] {
             throw foundation::core::except::Exception<
                 alm::project_except::InvalidServiceArgumentValue>(
                 alm::project_except::InvalidServiceArgumentValue("k", "bad \"quote\" ü"));
         },
         R"({"id":"alm:project_except:InvalidServiceArgumentValue","msg":"The service call argument 'k' is not valid: bad \"quote\" ü","what":"The service call argument 'k' is not valid: bad \"quote\" ü"})"},
        {"host exception", [] { throw HostOnlyError(); }, R"({"what":"host failure"})"},
        {"standard exception", [] { throw std::out_of_range("index 7"); }, R"({"what":"index 7"})"},
        {"anything else", [] { throw 42; }, R"({"what":"Unknown unhandled exception"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Capturing the row by reference works because it is an element of the vector, which
        // outlives the loop. The return after raise() is not reached, as each row throws.
        fake->setHandler([&row](const std::string&, const JsonType&) -> JsonType {
            row.raise();
            return nullptr;
        });
        const auto reply = rest("Fake", "call");
        EXPECT_EQ(reply.payload, "");
        EXPECT_EQ(reply.error, row.expectedError);

        // The same object arrives in the "operationResult" event of an operation request.
        frontEnd->request("Fake", "call", JsonType::object(), false);
        const auto event = frontEnd->waitForEvent("operationResult");
        ASSERT_TRUE(event);
        EXPECT_EQ(event->eventPayload.at("error").dump(-1, ' ', false), row.expectedError);
        EXPECT_FALSE(event->eventPayload.contains("payload"));
    }
}

TEST_F(UiServiceTest, UnknownServiceClassesAreNotHandled) {
    service = orlix::testing::makeUiService("s1");
    // Class names match exactly, including case: two of these differ from "UiService" only in one
    // letter's case, and "UIService" is the service's connector id, which is not a routing name.
    for (const char* serviceClass : {"NoSuchService", "uiService", "UIService", ""}) {
        SCOPED_TRACE(serviceClass);
        expectNotHandled(serviceClass, "getAnalysisOptions", JsonType::object());
    }
}

TEST_F(UiServiceTest, NullPayloadReachesTheAccessorsAsJsonNull) {
    project = std::make_unique<TempProject>();
    service = orlix::testing::makeUiService("s1");
    // A project is open, yet the null payload names no path, so the lookup finds no service and
    // raises no error.
    expectNotHandled("ProjectService", "getProjectInfo", nullptr);
    // The UiService itself is found, and the call names its first missing argument.
    const auto reply = rest("UiService", "unsubscribeToProjectEvents", nullptr);
    EXPECT_EQ(JsonType::parse(reply.error).at("id"), "alm:project_except:InvalidServiceArgument");
}

TEST_F(UiServiceTest, UnparsableServicePayloadLeavesTheHandlerAndMakesNoReply) {
    service = orlix::testing::makeUiService("s1");
    // Empty text, a cut-off object, a second value after the first, a cut-off literal, and an
    // embedded zero byte. The last needs its explicit length of 7 (2 + 1 + 4 characters); without
    // it the string would end at the zero byte and be the valid "{}".
    for (const std::string& payload : {std::string(), std::string("{"), std::string("{} {}"),
                                       std::string("nul"), std::string("{}\0junk", 7)}) {
        SCOPED_TRACE(payload);
        // The handler is called directly, without the front end, so that the exception reaches the
        // test. Class and call are valid, which leaves the payload as the only cause.
        FrontEndMessage message{1, "s1", "UiService", true, "getAnalysisOptions", payload, {}};
        EXPECT_THROW(service->handleMessage(message), JsonType::parse_error);
    }
}

TEST_F(UiServiceTest, EachSessionHasItsOwnServiceAndADestroyedOneNoLongerAnswers) {
    service = orlix::testing::makeUiService("s1");
    auto second = orlix::testing::makeUiService("s2");
    // Empty values are enough for this call; the keys just have to be present.
    const JsonType args = {{"projectPath", ""}, {"artifactId", ""}, {"artifactClass", ""}};

    for (const char* session : {"s1", "s2"}) {
        SCOPED_TRACE(session);
        frontEnd->setSession(session);
        EXPECT_EQ(rest("UiService", "getAnalysisOptions", args).error, "");
    }
    // No service was made for this session, and the two that exist leave its request alone.
    frontEnd->setSession("s3");
    expectNotHandled("UiService", "getAnalysisOptions", args);

    second.reset();
    frontEnd->setSession("s2");
    expectNotHandled("UiService", "getAnalysisOptions", args);
    // Destroying the second service must take away only its own handler, so the first session is
    // asked again afterwards.
    frontEnd->setSession("s1");
    EXPECT_EQ(rest("UiService", "getAnalysisOptions", args).error, "");
}

TEST_F(UiServiceTest, ForwardsTheEventsOfTheProjectIndependentServices) {
    // The service comes before the project here, so that it is already observing when the project
    // opens.
    service = orlix::testing::makeUiService("s1");
    project = std::make_unique<TempProject>();
    const auto opened = frontEnd->waitForEvent("projectOpened");
    ASSERT_TRUE(opened);
    // The observer's own path is empty; the folder that opened or closed has its own key.
    EXPECT_EQ(opened->eventPayload.at("projectPath"), "");
    EXPECT_EQ(opened->eventPayload.at("folder"), project->path());
    project->close();
    const auto closed = frontEnd->waitForEvent("projectClosed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->eventPayload, (JsonType{{"folder", project->path()}, {"projectPath", ""}}));

    // Once destroyed, the UiService forwards nothing.
    service.reset();
    // Drops the two events already received, so that the final check sees only what arrives after
    // the service is gone.
    frontEnd->clear();
    project.reset();
    orlix::testing::pumpFor(kQuiet);
    EXPECT_TRUE(frontEnd->events().empty());
}

TEST_F(UiServiceTest, HandlerLogsEachIncomingMessage) {
    service = orlix::testing::makeUiService("s1");
    rest("UiService", "noSuchCall");
    // The request above has been answered by now, so its record exists; exactly one is expected
    // for the one message.
    const auto records = logs->records("UiService");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "DEBUG");
    // The whole signature is compared, so changing the return type, namespace or parameter of
    // handleMessage means changing this text. The line number is only required not to be "0", so
    // moving code does not break the test.
    EXPECT_EQ(records[0].function,
              "dashboard::MessageHandlerResponse dashboard::UiService::handleMessage(const "
              "dashboard::FrontEndMessage&)");
    EXPECT_NE(records[0].line, "0");
    EXPECT_EQ(records[0].messageFormat, "Incoming message {0}.");
    EXPECT_EQ(records[0].arguments, std::vector<std::string>{"noSuchCall"});
}

// ---- lifetime while a request is being dispatched ----

namespace {

// Where a blocked lookup waits. Shared by the test and the accessor, so that the test can
// still release it if the accessor's owner was wrongly destroyed meanwhile.
class Gate {
  public:
    // Has to run before the request is sent; a lookup that reaches an unarmed gate passes straight
    // through.
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    // Called by the lookup; blocks while armed until release().
    void pass() {
        std::unique_lock lock(mutex_);
        if (!armed_) {
            return;
        }
        entered_ = true;
        changed_.notify_all();
        // The wait is bounded, so a test that fails before release() cannot hold the delivery
        // thread for ever; on timeout the lookup simply goes on. Checking the flag also covers a
        // release() that came before the wait.
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
    }
    bool waitEntered() {
        std::unique_lock lock(mutex_);
        // Returns false if no lookup arrived within ten seconds. Both waits share one condition
        // variable, so each checks its own flag on waking.
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // The three flags only go from false to true. A gate therefore blocks for one round: after
    // release(), later lookups no longer wait.
    bool armed_ = false;
    bool entered_ = false;
    bool released_ = false;
};

// A service class whose lookup blocks on the delivery thread at the gate, then finds nothing.
class BlockingAccessor : public UiService::IProjectAccessor {
  public:
    explicit BlockingAccessor(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<alm::IServiceConnector> getConnector(const FrontEndMessage&,
                                                         const JsonType&) override {
        const auto gate = gate_;  // the accessor may go while it waits (the fault tested)
        gate->pass();
        // Finding nothing makes the front end receive the not-handled reply, which shows that the
        // dispatch ran to its end.
        return nullptr;
    }
    bool isProjectScoped() const override { return false; }

  private:
    std::shared_ptr<Gate> gate_;
};

}  // namespace

TEST_F(UiServiceTest, ReleasedWhileDispatchingLivesUntilTheDispatchReturns) {
    const auto blocking = std::make_shared<Gate>();
    service = orlix::testing::makeUiServiceWith("s1", [&](UiService::AccessorTable& table) {
        table.emplace("Slow", std::make_unique<BlockingAccessor>(blocking));
    });
    // Another session keeps the message service, so that the reply can still be published.
    const auto other = orlix::testing::makeUiService("other");
    blocking->arm();
    // Not awaited: the delivery completes only when the blocked handler returns.
    frontEnd->client().publish(
        TestFrontEnd::kRequestChannel,
        connector::common::DataBuffer(TestFrontEnd::requestText(7, "s1", "Slow", "call", {})));
    // The reset below proves something only while the handler is still running, so the test first
    // makes sure the lookup is waiting at the gate.
    ASSERT_TRUE(blocking->waitEntered()) << "the request did not reach the accessor";

    // The host releases its reference while the request is in the accessor.
    const std::weak_ptr<UiService> weak = service;
    service.reset();
    // EXPECT and not ASSERT, so that release() still runs after a failure and the delivery thread
    // is let go.
    EXPECT_FALSE(weak.expired()) << "the UiService was destroyed while it was dispatching";

    blocking->release();
    // Awaited by count, because the reply has messageId 0 and not the 7 that was sent.
    ASSERT_TRUE(frontEnd->waitForReplyCount(1));
    EXPECT_EQ(frontEnd->replies().front().text, kNotHandledReply);
    // Polled, since the reply can arrive before the dispatch has returned and dropped the last
    // reference.
    EXPECT_TRUE(orlix::testing::pumpUntil([&] { return weak.expired(); },
                                          "the UiService to be destroyed after the dispatch"));

    // Its handler is gone with it.
    expectNotHandled("UiService", "noSuchCall", JsonType::object());
}

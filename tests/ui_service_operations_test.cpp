// Requests not marked "REST" run as host operations: answered at once with the operation's
// id, completed by one "operationResult" event, and cancellable by id.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "UiService.hpp"
#include "alm/OperationStatus.hpp"
#include "metric/ExecutionService.hpp"
#include "support/HeldAnalyses.hpp"
#include "support/HostTest.hpp"
#include "support/TestFrontEnd.hpp"
#include "support/UiServiceTestKit.hpp"

using alm::JsonType;
using dashboard::UiService;
using orlix::testing::FrontEndReply;
using orlix::testing::HeldAnalyses;
using orlix::testing::TempProject;
using orlix::testing::TestFrontEnd;

namespace {

// Plays a front end against a UiService and follows an operation from its immediate reply through
// its result event, cancellation and a host stop. The fixture ties a TestFrontEnd and a service to
// the same session name, and startOperation gives the tests an id it has already checked. Some
// tests skip the front end and call cancelOperations or the operation manager directly. The test
// body runs on the main thread, so calls queued there proceed when a wait or pump lets them.
// kQuiet is how long a test keeps pumping before it trusts that no further event will come.
constexpr auto kQuiet = std::chrono::milliseconds(50);

// regex_match must consume the whole text, so extra characters at either end fail. The pattern
// takes lower-case digits and all four dashes, which is stricter than the spellings
// cancelOperations accepts.
bool isOperationIdText(const std::string& text) {
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_match(text, form);
}

std::string upper(std::string text) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string withoutDashes(std::string text) {
    // std::remove moves the kept characters forward and returns the new end; erase then cuts off
    // the leftover tail. A 36-character id becomes 32 digits.
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

// Turns the outcome into text that a test can compare. The boolean result is dropped, and a call
// that does not throw yields a marker, so a missing exception shows up as a readable mismatch.
// Exceptions not derived from std::runtime_error pass through.
std::string cancelError(const std::vector<std::string>& ids) {
    try {
        UiService::cancelOperations(ids);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

// Fixture for one session. The project pointer stays null unless a test creates a project, because
// several cases need no project at all.
class UiServiceOperationsTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        frontEnd = std::make_unique<TestFrontEnd>("s1");
        service = orlix::testing::makeUiService("s1");
    }
    void TearDown() override {
        // The service goes first and the front end after it, the reverse of SetUp; the project and
        // the host base follow. Resetting a project that was never created does nothing.
        service.reset();
        frontEnd.reset();
        project.reset();
        HostTest::TearDown();
    }

    // Sends an operation request and returns its id text, checking the immediate reply.
    std::string startOperation(const std::string& serviceClass, const std::string& call,
                               const JsonType& payload, std::uint64_t* messageId = nullptr) {
        // The final false leaves the request without the REST mark, which makes it an operation.
        // Calls that omit this argument send REST requests.
        const auto id = frontEnd->request(serviceClass, call, payload, false);
        // Stored before the wait, so the caller has the message id even if no reply arrives.
        if (messageId != nullptr) {
            *messageId = id;
        }
        const auto reply = frontEnd->waitForReply(id);
        // An empty string stands for "no reply". It can't match a real id, so a caller can stop on
        // it, as the long-call test does.
        if (!reply) {
            return "";
        }
        EXPECT_EQ(reply->error, "");
        const auto payloadJson = reply->payloadJson();
        EXPECT_EQ(payloadJson.size(), 1u) << reply->payload;
        const std::string operationId = payloadJson.value("operationId", "");
        EXPECT_TRUE(isOperationIdText(operationId)) << operationId;
        // Comparing the raw text as well as the parsed value pins the exact form sent to the front
        // end, including the absence of spaces.
        EXPECT_EQ(reply->payload, R"({"operationId":")" + operationId + R"("})");
        return operationId;
    }

    std::size_t operationResultCount() const { return frontEnd->eventCount("operationResult"); }

    std::unique_ptr<TestFrontEnd> frontEnd;
    std::unique_ptr<TempProject> project;
    std::shared_ptr<UiService> service;
};

TEST_F(UiServiceOperationsTest, AnswersWithTheIdThenSendsOneResultEvent) {
    std::uint64_t messageId = 0;
    const auto operationId = startOperation(
        "UiService", "getAnalysisOptions",
        {{"projectPath", ""}, {"artifactId", ""}, {"artifactClass", ""}}, &messageId);
    const auto event = frontEnd->waitForEvent("operationResult");
    ASSERT_TRUE(event);
    // The inner payload is JSON text carried as a string, hence the escaped quotes. The message id
    // ties the event to its request, and the operation id repeats the one in the reply. Keys
    // appear in alphabetical order, so the whole text can be compared.
    EXPECT_EQ(
        event->text,
        R"({"eventName":"operationResult","eventPayload":{"messageId":)" +
            std::to_string(messageId) + R"(,"operationId":")" + operationId +
            R"(","payload":"{\"result\":{\"AnalyzeLibraries\":true,\"ModelReferencesSimulationMode\":\"All\"}}","projectPath":""}})");
    // Keeps the queue running after the first event so that a duplicate would have time to arrive.
    // The event already waited for still counts, which is why the expected number is 1 and not 0.
    orlix::testing::pumpFor(kQuiet);
    EXPECT_EQ(operationResultCount(), 1u);
}

TEST_F(UiServiceOperationsTest, AFailedCallIsReportedInTheEventNotTheReply) {
    // A project service's failure, with a project path that the event does not repeat.
    project = std::make_unique<TempProject>();
    std::uint64_t messageId = 0;
    const auto operationId =
        startOperation("ArtifactService", "getArtifact",
                       {{"projectPath", project->path()}, {"artifactId", "missing"}}, &messageId);
    const auto event = frontEnd->waitForEvent("operationResult");
    ASSERT_TRUE(event);
    const auto& payload = event->eventPayload;
    EXPECT_EQ(payload.at("messageId"), messageId);
    EXPECT_EQ(payload.at("operationId"), operationId);
    EXPECT_EQ(payload.at("projectPath"), "");
    EXPECT_FALSE(payload.contains("payload"));
    EXPECT_EQ(payload.at("error").at("id"), "alm:project_except:InvalidServiceArgumentValue");
    // The four keys are messageId, operationId, projectPath and error. The error takes the place
    // of the payload, so the two do not appear together here.
    EXPECT_EQ(payload.size(), 4u) << payload.dump();
}

TEST_F(UiServiceOperationsTest, ALongCallIsCancelledByItsIdOffTheBusyMainThread) {
    project = std::make_unique<TempProject>();
    // The analysis needs an artifact that exists; the one used here is named after the project's
    // folder.
    const std::string artifactId = std::filesystem::path(project->path()).filename().string();
    // At 1000 steps of 10 ms the analysis would last about 10 seconds, longer than the 5 seconds
    // allowed for the cancellation reply. It is therefore still unfinished when the cancellation
    // arrives.
    const auto operationId = startOperation("ExecutionService", "runAnalysis",
                                            {{"projectPath", project->path()},
                                             {"artifactId", artifactId},
                                             {"steps", 1000},
                                             {"stepMillis", 10}});
    ASSERT_FALSE(operationId.empty());

    // Another thread plays the front end while this (main) thread is busy joining it: the
    // cancellation must be answered without the main thread.
    std::optional<FrontEndReply> cancelReply;
    std::thread frontEndThread([&] {
        const auto id =
            frontEnd->request("UiService", "cancelOperations", {{"operations", {operationId}}});
        // The time limit keeps the join below from blocking forever if no answer comes.
        cancelReply = frontEnd->waitForReply(id, std::chrono::seconds(5));
    });
    // Joining blocks the main thread for the whole exchange, which is the condition under test. It
    // also guarantees that the write to cancelReply is finished before it is read here.
    frontEndThread.join();
    ASSERT_TRUE(cancelReply);
    EXPECT_EQ(cancelReply->payload, R"({"result":true})");

    // Cancelling does not suppress the result event. The operation still completes with one,
    // carrying a cancellation error in place of a payload.
    const auto event = frontEnd->waitForEvent("operationResult");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->eventPayload.at("operationId"), operationId);
    EXPECT_EQ(event->eventPayload.at("error").at("id"), "alm:project_except:OperationCancelled");

    // Finished now: a second cancellation finds nothing to cancel.
    const auto again =
        frontEnd->request("UiService", "cancelOperations", {{"operations", {operationId}}});
    const auto againReply = frontEnd->waitForReply(again);
    ASSERT_TRUE(againReply);
    EXPECT_EQ(againReply->payload, R"({"result":false})");
}

TEST_F(UiServiceOperationsTest, AMalformedIdFailsTheCancellationRequest) {
    // This is a REST request, so its failure comes back in the reply's error field, unlike the
    // failed operation above, whose error travels in the event.
    const auto id =
        frontEnd->request("UiService", "cancelOperations", {{"operations", {"not-a-uuid"}}});
    const auto reply = frontEnd->waitForReply(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, R"({"what":"invalid uuid string"})");
}

TEST_F(UiServiceOperationsTest, RestRequestsCreateNoOperation) {
    // The count is taken first and compared later, so the check does not depend on the manager
    // being empty at the start.
    const auto before = alm::OperationManager::get()->size();
    const auto id = frontEnd->request("UiService", "noSuchCall");
    // Just the arrival of a reply matters here, since the call name is unknown. Even a failing
    // REST request must leave no operation behind.
    ASSERT_TRUE(frontEnd->waitForReply(id));
    EXPECT_EQ(alm::OperationManager::get()->size(), before);
    orlix::testing::pumpFor(kQuiet);
    EXPECT_EQ(operationResultCount(), 0u);
}

// ---- cancelOperations itself ----

TEST_F(UiServiceOperationsTest, IdTextsFollowTheUuidGrammar) {
    // One spelling rule: spell rewrites a canonical id, and accepted tells whether the result must
    // still identify the same operation.
    struct Row {
        std::string name;
        std::function<std::string(const std::string&)> spell;
        bool accepted;
    };
    // The accepted rows show the grammar: 32 hex digits in either case, all four dashes or none,
    // and both braces or neither. In a canonical id the dashes sit at indexes 8, 13, 18 and 23. So
    // "first dash only" keeps the first 9 characters and strips the rest, while "last dash
    // missing" leaves out index 23.
    const std::vector<Row> rows = {
        {"canonical", [](const std::string& id) { return id; }, true},
        {"upper case", [](const std::string& id) { return upper(id); }, true},
        {"no dashes", [](const std::string& id) { return withoutDashes(id); }, true},
        {"braces", [](const std::string& id) { return "{" + id + "}"; }, true},
        {"braces, no dashes", [](const std::string& id) { return "{" + withoutDashes(id) + "}"; },
         true},
        {"leading space", [](const std::string& id) { return " " + id; }, false},
        {"trailing space", [](const std::string& id) { return id + " "; }, false},
        {"first dash only",
         [](const std::string& id) { return id.substr(0, 9) + withoutDashes(id.substr(9)); },
         false},
        {"last dash missing",
         [](const std::string& id) { return id.substr(0, 23) + id.substr(24); }, false},
        {"31 digits", [](const std::string& id) { return withoutDashes(id).substr(1); }, false},
        {"33 digits", [](const std::string& id) { return withoutDashes(id) + "0"; }, false},
        {"open brace only", [](const std::string& id) { return "{" + id; }, false},
        {"close brace only", [](const std::string& id) { return id + "}"; }, false},
        {"not hex", [](const std::string& id) { return "g" + id.substr(1); }, false},
        {"empty", [](const std::string&) { return std::string(); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh operation, because a cancelled one would make the later
        // isCancelled checks meaningless. No service is needed, as the test uses just the id and
        // the cancelled state.
        const auto operation = alm::createOperationForService(nullptr, 0, true);
        const std::string text = row.spell(boost::uuids::to_string(operation->getMainId()));
        if (row.accepted) {
            EXPECT_TRUE(UiService::cancelOperations({text}));
            // Looking at the operation itself shows that the respelled id was resolved to this
            // very operation, beyond the call merely returning true.
            EXPECT_TRUE(operation->isCancelled());
        } else {
            EXPECT_EQ(cancelError({text}), "invalid uuid string");
            EXPECT_FALSE(operation->isCancelled());
        }
    }
}

TEST_F(UiServiceOperationsTest, EveryIdIsTriedAndAMalformedOneStopsTheList) {
    // An empty list counts as success: with nothing to look up, nothing can be missed.
    EXPECT_TRUE(UiService::cancelOperations({}));

    const auto first = alm::createOperationForService(nullptr, 0, true);
    const auto second = alm::createOperationForService(nullptr, 0, true);
    const auto third = alm::createOperationForService(nullptr, 0, true);
    // A freshly drawn random id matches none of the three operations, so it is well formed but
    // unknown. That gives a false result, not an exception.
    const std::string unknown = boost::uuids::to_string(boost::uuids::random_generator()());

    // A false does not stop the loop.
    EXPECT_FALSE(
        UiService::cancelOperations({unknown, boost::uuids::to_string(first->getMainId())}));
    // One miss makes the overall result false even though a later id was found and cancelled, so
    // false does not mean that nothing happened.
    EXPECT_TRUE(first->isCancelled());

    // A malformed id stops it: earlier ids stay cancelled, later ones are not tried.
    EXPECT_EQ(cancelError({boost::uuids::to_string(second->getMainId()), "malformed",
                           boost::uuids::to_string(third->getMainId())}),
              "invalid uuid string");
    EXPECT_TRUE(second->isCancelled());
    EXPECT_FALSE(third->isCancelled());
}

TEST_F(UiServiceOperationsTest, HeldAnalysesLeaveAnotherPagesPoolCallAndCancellationAnswered) {
    project = std::make_unique<TempProject>();
    const std::string artifactId = std::filesystem::path(project->path()).filename().string();
    HeldAnalyses held;
    constexpr std::size_t analyses = 40;  // more than the pool has workers on any lane
    std::vector<std::string> ids;
    // startOperation returns on the immediate reply, so all 40 requests can be sent although the
    // analyses are held and can't finish.
    for (std::size_t i = 0; i < analyses; ++i) {
        ids.push_back(startOperation("ExecutionService", "runAnalysis",
                                     {{"projectPath", project->path()},
                                      {"artifactId", artifactId},
                                      {"steps", 1},
                                      {"stepMillis", 0}}));
    }
    // Waits until an analysis has really started, so that the cancellation below covers a running
    // one as well as a queued one. The test asks for more than zero because it does not fix how
    // many run at once.
    orlix::testing::pumpUntil([] { return metric::ExecutionService::heldRuns() > 0; },
                              "the first held analysis");

    // A second session with its own service stands for another page. Its request needs a pool
    // worker while the first session's analyses occupy or wait for theirs.
    TestFrontEnd otherPage("s2", "OtherPage");
    const auto otherService = orlix::testing::makeUiService("s2");
    const auto names =
        otherPage.request("UiConfiguration", "getLayoutNames", {{"projectPath", project->path()}});
    const auto namesReply = otherPage.waitForReply(names);
    ASSERT_TRUE(namesReply) << "a pool call waited behind the analyses";
    EXPECT_EQ(namesReply->error, "");

    // The first analysis is running, the last one still queued: both are cancelled.
    const auto cancel = frontEnd->request("UiService", "cancelOperations",
                                          {{"operations", {ids.front(), ids.back()}}});
    const auto cancelReply = frontEnd->waitForReply(cancel);
    ASSERT_TRUE(cancelReply);
    EXPECT_EQ(cancelReply->payload, R"({"result":true})");

    // Released after the cancellation has been confirmed. Releasing earlier would let the first or
    // last analysis finish normally and spoil the counts below.
    metric::ExecutionService::holdRuns(false);
    std::size_t completed = 0;
    std::vector<std::string> cancelled;
    // One event is expected for each operation, cancelled or not. Events are sorted into two
    // groups by the presence of an error, because their order of arrival is not fixed.
    for (std::size_t i = 0; i < analyses; ++i) {
        const auto result = frontEnd->waitForEvent("operationResult");
        ASSERT_TRUE(result) << i << " results";
        if (result->eventPayload.contains("error")) {
            EXPECT_EQ(result->eventPayload.at("error").at("id"),
                      "alm:project_except:OperationCancelled");
            cancelled.push_back(result->eventPayload.at("operationId"));
        } else {
            ++completed;
        }
    }
    // Of 40 analyses, the first and last were cancelled, which leaves 38 to complete.
    EXPECT_EQ(completed, analyses - 2);
    // Both lists are sorted because ids are random and the two cancelled operations may finish in
    // either order.
    std::sort(cancelled.begin(), cancelled.end());
    std::vector<std::string> expected{ids.front(), ids.back()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cancelled, expected);
}

TEST_F(UiServiceOperationsTest, AHostStopEndsARunningAnalysisWithItsOwnError) {
    project = std::make_unique<TempProject>();
    const std::string artifactId = std::filesystem::path(project->path()).filename().string();
    HeldAnalyses held;
    const auto operationId =
        startOperation("ExecutionService", "runAnalysis",
                       {{"projectPath", project->path()}, {"artifactId", artifactId}});
    // The stop must hit an analysis that is already running, so the test waits for the single one
    // to be held.
    orlix::testing::pumpUntil([] { return metric::ExecutionService::heldRuns() == 1; },
                              "the held analysis");
    // Returns how many operations were cancelled. The error id below differs from that of a user's
    // cancellation, so the front end can tell the two apart.
    EXPECT_EQ(alm::OperationManager::get()->cancelAllForStop(), 1u);
    const auto result = frontEnd->waitForEvent("operationResult");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->eventPayload.at("operationId"), operationId);
    const auto& error = result->eventPayload.at("error");
    EXPECT_EQ(error.at("id"), "alm:project_except:HostStopping");
    EXPECT_EQ(error.at("msg"), "The host is stopping.");
    EXPECT_TRUE(alm::OperationManager::get()->waitUntilIdle(std::chrono::seconds(5)));
}

TEST_F(UiServiceOperationsTest, AStopWaitOnTheMainThreadRunsTheCallsQueuedThere) {
    // The UiService's own calls run on the main thread, which is this test's thread: the
    // call stays queued until the wait below runs it.
    auto& manager = *alm::OperationManager::get();
    // The operation is created by hand and passed to serviceCall, so no front-end request is
    // involved and the result comes to the callback.
    auto operation = alm::createOperationForService(service, 0, true);
    std::string error;
    alm::IServiceConnector::serviceCall(
        service, "getAnalysisOptions",
        {{"projectPath", ""}, {"artifactId", ""}, {"artifactClass", ""}},
        [&error](alm::IServiceConnector::ServiceResponse&& response) {
            // The callback writes to a local variable, so it has to run before the test returns;
            // the wait below makes that happen.
            error = dashboard::makeErrorObject(response.error).value("id", "no error");
        },
        operation);
    // Cancelled while the call is still queued. When the call's turn comes, it reports the stop
    // error instead of the options.
    EXPECT_EQ(manager.cancelAllForStop(), 1u);
    // A wait that merely blocked would time out, because the queued call needs this same thread.
    // Returning true within 5 seconds shows that the wait ran the queue itself.
    EXPECT_TRUE(manager.waitUntilIdle(std::chrono::seconds(5)));
    EXPECT_EQ(error, "alm:project_except:HostStopping");
}

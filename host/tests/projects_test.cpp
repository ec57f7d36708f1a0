#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "alm/ArtifactService.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "alm/GlobalProjectObserver.hpp"
#include "alm/OperationStatus.hpp"
#include "alm/ProjectService.hpp"
#include "alm/ProjectServicePlatform.hpp"
#include "dashboard/ReportService.hpp"
#include "fl/i18n/Unicode.hpp"
#include "foundation/core/except/IException.hpp"
#include "metric/ConfigurationService.hpp"
#include "metric/ExecutionService.hpp"
#include "metric/data/ResultService.hpp"
#include "orlix/host/Runtime.hpp"
#include "orlix/host/WorkerPool.hpp"
#include "support/HeldAnalyses.hpp"
#include "support/HostTest.hpp"

using alm::IServiceConnector;
using alm::JsonType;
using fl::filesystem::basic_path;
using orlix::testing::HeldAnalyses;
using orlix::testing::pumpUntil;

namespace {

// A copy of one event in UTF-8, so tests compare it with plain literals. The path is that of the
// project the service belongs to, and empty for the project observer.
struct Event {
    std::string name, path;
    JsonType payload;
};

// Records every generic event of a service, from whichever thread emits it.
class EventLog {
  public:
    // May be called for several services; their events then share one list in order of arrival.
    // The callback captures this log, so the log must stay in place until its destructor has cut
    // the connections.
    void watch(const std::shared_ptr<IServiceConnector>& service) {
        connections_.push_back(
            service->onAny([this](const ustring& name, const ustring& path, JsonType& payload) {
                std::lock_guard lock(mutex_);
                events_.push_back(
                    {fl::i18n::ustring_to_utf8(name), fl::i18n::ustring_to_utf8(path), payload});
            }));
    }
    // Destroying a signals2 connection object does not disconnect it, so without this loop a
    // service could still call into a log that is gone.
    ~EventLog() {
        for (auto& c : connections_) {
            c.disconnect();
        }
    }
    // Returns copies taken under the lock, so a caller can go through them while other threads add
    // events.
    std::vector<Event> named(const std::string& name) {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<boost::signals2::connection> connections_;
};

// Gives each test a temporary root for its project folders. TearDown closes all projects before it
// removes the root, so a test may leave its projects open.
class ProjectsTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // mkdtemp fills in the six X characters in place and needs a writable string for that.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orlix-prj-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        factory->closeAllProjects();
        std::filesystem::remove_all(root);
        HostTest::TearDown();
    }
    // Makes a project folder, with a project.json when `file` is not empty.
    basic_path makeProject(const std::string& name, const std::string& file = "") {
        std::filesystem::create_directories(root + "/" + name);
        // Without a project.json the folder is still a project, with defaults taken from the
        // folder's name.
        if (!file.empty()) {
            // Streaming a std::string writes its full length, embedded NUL characters included,
            // which one of the bad files relies on. The stream closes at the end of the statement,
            // before any open can read the file.
            std::ofstream(root + "/" + name + "/project.json") << file;
        }
        return fl::i18n::utf8_to_ustring(root + "/" + name);
    }

    std::shared_ptr<alm::GlobalProjectFactory> factory = alm::GlobalProjectFactory::get();
    std::string root;
};

// The first artifact has all its fields and a result; the second has only an id, so tests can see
// the defaults filled in and how an artifact without results is treated.
const char* demoProject = R"({
    "name": "Demo",
    "artifacts": [{"id": "m1", "class": "model", "name": "Model one"}, {"id": "m2"}],
    "results": {"m1": {"complexity": 12}},
    "configuration": {"analysisSteps": 4}
})";

// All six lookups for one project, as the module makes them.
std::vector<std::shared_ptr<IServiceConnector>> lookups(const basic_path& path) {
    // The order is fixed, since tests pick by index: 0 project, 1 artifacts, 2 results, 3
    // execution, 4 configuration, 5 reports. While the project is not open, all six entries are
    // null.
    auto platform = alm::ProjectServicePlatform::get(path);
    return {alm::ProjectService::get(platform, true),
            alm::ArtifactService::get(platform, false),
            metric::data::ResultService::get(platform, true),
            metric::ExecutionService::get(platform, true),
            metric::ConfigurationService::get(path),
            dashboard::ReportService::get(path)};
}

// One call started through the framework (so it runs where the service schedules it); its
// answer is awaited with a deadline.
class StartedCall {
  public:
    StartedCall(std::shared_ptr<IServiceConnector> connector, const std::string& name,
                const JsonType& args, std::shared_ptr<alm::OperationStatus> operation = nullptr)
        : state_(std::make_shared<State>()) {
        // The callback keeps its own share of the state, so an answer that comes after this object
        // is destroyed still has a place to go.
        IServiceConnector::serviceCall(
            std::move(connector), name, args,
            [state = state_](IServiceConnector::ServiceResponse&& response) {
                // The response is stored before the flag is set. The atomic flag then makes it
                // visible to the thread that sees true; in the other order that thread could read
                // a half-written response.
                state->response = std::move(response);
                state->done = true;
            },
            std::move(operation));
    }

    // Does not wait or pump; it only tells whether the answer has arrived.
    bool answered() const { return state_->done.load(); }
    // Runs main-thread work until the call is answered (failing the test after the deadline).
    const IServiceConnector::ServiceResponse& answer(const std::string& what = "the call") {
        // The reference returned afterwards points into the shared state, so it must not be used
        // once this object is gone.
        pumpUntil([this] { return answered(); }, what);
        return state_->response;
    }

  private:
    struct State {
        std::atomic<bool> done{false};
        IServiceConnector::ServiceResponse response;
    };
    std::shared_ptr<State> state_;
};

// The text of a call's error, or "no error".
std::string errorText(const IServiceConnector::ServiceResponse& response) {
    if (!response.error) {
        return "no error";
    }
    // An exception_ptr can be read only by throwing it again, hence the throw and catch on the
    // spot.
    try {
        std::rethrow_exception(response.error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "a non-standard exception";
    }
}

// The runs the execution service lists now, by state; waits until `listed` runs are listed and
// every running one is at the hold, so that the listing is steady (the lane is as wide as the
// process's cores, so some of them may wait in line).
std::map<std::string, std::vector<JsonType>> steadyRuns(const std::shared_ptr<IServiceConnector>& s,
                                                        std::size_t listed) {
    std::map<std::string, std::vector<JsonType>> byState;
    pumpUntil(
        [&] {
            byState.clear();
            const JsonType runs = s->serviceCall("getRunningAnalyses", {}).at("result");
            for (const auto& run : runs) {
                byState[run.at("state")].push_back(run);
            }
            return runs.size() == listed &&
                   byState["running"].size() == metric::ExecutionService::heldRuns();
        },
        std::to_string(listed) + " runs, the running ones held");
    return byState;
}

// The state the execution service lists the run in ("" when it lists it not).
std::string stateOf(const std::shared_ptr<IServiceConnector>& s, const std::string& operationId) {
    const JsonType runs = s->serviceCall("getRunningAnalyses", {}).at("result");
    for (const auto& run : runs) {
        if (run.at("operationId") == operationId) {
            return run.at("state");
        }
    }
    return "";
}

}  // namespace

TEST_F(ProjectsTest, OpenProjectServesItsServicesAndClosingTakesThemAway) {
    const basic_path path = makeProject("demo", demoProject);
    EventLog observerEvents;
    observerEvents.watch(alm::GlobalProjectObserver::get());
    std::vector<basic_path> closed;
    auto closedConnection =
        alm::GlobalProjectObserver::get()->onProjectClosed([&](const basic_path& p) {
            closed.push_back(p);
            // Checked inside the callback: listeners hear of the closing only when the platform
            // can no longer be looked up.
            EXPECT_EQ(alm::ProjectServicePlatform::get(p), nullptr) << "already closed";
        });

    for (const auto& service : lookups(path)) {
        EXPECT_EQ(service, nullptr) << "not open yet";
    }
    // Opened with a trailing slash, but the path returned is the plain one, which is the spelling
    // the services report.
    EXPECT_EQ(factory->openProject(path.native() + u"/"), path);
    const std::vector<std::u16string> ids = {u"ProjectService",       u"ArtifactService",
                                             u"ResultService",        u"ExecutionService",
                                             u"ConfigurationService", u"ReportService"};
    const auto services = lookups(path);
    for (std::size_t i = 0; i < services.size(); ++i) {
        ASSERT_NE(services[i], nullptr);
        EXPECT_EQ(services[i]->getServiceConnectorID(), ids[i]);
        EXPECT_EQ(services[i]->getServiceProjectPath(), path.native());
    }
    // The same object comes back, not an equal one, so paths are normalised before the lookup.
    EXPECT_EQ(lookups(path.native() + u"//")[0], services[0]) << "same project, other spelling";
    ASSERT_EQ(observerEvents.named("projectOpened").size(), 1u);
    // The name comes from project.json, not from the folder, which is called "demo" in lower case.
    EXPECT_EQ(observerEvents.named("projectOpened")[0].payload,
              (JsonType{{"name", "Demo"}, {"folder", path.utf8()}}));
    EXPECT_EQ(observerEvents.named("projectOpened")[0].path, "");

    // Kept beyond the closing on purpose, for the last check of the test: holding the platform
    // must not keep its services reachable.
    auto heldPlatform = alm::ProjectServicePlatform::get(path);
    EXPECT_TRUE(factory->closeProject(path));
    // The second close finds nothing to close and answers false instead of throwing.
    EXPECT_FALSE(factory->closeProject(path));
    // The callback refers to the local vector, so it is disconnected before that vector goes out
    // of scope.
    closedConnection.disconnect();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], path);
    ASSERT_EQ(observerEvents.named("projectClosed").size(), 1u);
    EXPECT_EQ(observerEvents.named("projectClosed")[0].payload,
              (JsonType{{"folder", path.utf8()}}));
    for (const auto& service : lookups(path)) {
        EXPECT_EQ(service, nullptr);
    }
    EXPECT_EQ(alm::ProjectService::get(heldPlatform, true), nullptr) << "through a held platform";
}

TEST_F(ProjectsTest, ServiceCallsAnswerWithTheProjectsDataAndSettersEmitEvents) {
    const basic_path path = makeProject("demo", demoProject);
    factory->openProject(path);
    const auto s = lookups(path);
    EventLog events;
    for (const auto& service : s) {
        events.watch(service);
    }

    struct Row {
        // Index into the list that lookups() returns.
        std::size_t service;
        const char* call;
        JsonType args;
        JsonType reply;
    };
    const JsonType m1 = {{"id", "m1"}, {"class", "model"}, {"name", "Model one"}};
    // project.json gives only the id here; the class becomes "model" and the name repeats the id.
    const JsonType m2 = {{"id", "m2"}, {"class", "model"}, {"name", "m2"}};
    // The rows run in order and build on each other. Setting size to 3 gives m2 its first metric,
    // so getResults lists both artifacts and the report counts two metrics, complexity and size.
    // An unknown call answers null and does not throw. Row 9 is used again below, so a row added
    // before the report shifts that index.
    const std::vector<Row> rows = {
        {0,
         "getProjectInfo",
         {},
         {{"result", {{"name", "Demo"}, {"projectPath", path.utf8()}, {"artifactCount", 2}}}}},
        {0, "setProjectName", {{"name", "Renamed"}}, {{"result", nullptr}}},
        {1, "getArtifacts", {}, {{"result", {m1, m2}}}},
        {1, "getArtifact", {{"artifactId", "m2"}}, {{"result", m2}}},
        {2, "getMetrics", {{"artifactId", "m1"}}, {{"result", {{"complexity", 12}}}}},
        {2,
         "setMetric",
         {{"artifactId", "m2"}, {"metric", "size"}, {"value", 3}},
         {{"result", nullptr}}},
        {2, "getResults", {}, {{"result", {{"m1", {{"complexity", 12}}}, {"m2", {{"size", 3}}}}}}},
        {4, "getConfigurationValue", {{"key", "analysisSteps"}}, {{"result", 4}}},
        {4, "setConfigurationValue", {{"key", "k"}, {"value", "v"}}, {{"result", nullptr}}},
        {5,
         "generateReport",
         {{"name", "weekly"}},
         {{"result",
           {{"id", "report-1"}, {"name", "weekly"}, {"artifactCount", 2}, {"metricCount", 2}}}}},
        {1, "unknownCall", {}, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        EXPECT_EQ(s[row.service]->serviceCall(row.call, row.args), row.reply);
    }

    const struct {
        const char* name;
        JsonType payload;
    } expected[] = {
        {"projectNameChanged", {{"name", "Renamed"}}},
        {"resultsChanged", {{"artifactId", "m2"}, {"metric", "size"}, {"value", 3}}},
        {"configurationChanged", {{"key", "k"}, {"value", "v"}}},
        {"reportGenerated", {{"report", rows[9].reply["result"]}}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const auto seen = events.named(e.name);
        // Exactly one event of each kind, so the reading calls in between emitted none of them.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].payload, e.payload);
        EXPECT_EQ(seen[0].path, path.utf8());
    }
}

TEST_F(ProjectsTest, BadArgumentsAndBadProjectsGiveClearErrors) {
    const basic_path path = makeProject("demo", demoProject);
    factory->openProject(path);
    const auto s = lookups(path);
    // Gives the error id and text for the host's exceptions and the text alone for others. The
    // host's type must be caught first, because it is a std::exception too and its id would
    // otherwise be lost.
    auto errorId = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const foundation::core::except::IUserException& e) {
            return e.GetID() + " " + e.what();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(errorId([&] { s[1]->serviceCall("getArtifact", JsonType::object()); }),
              "alm:project_except:InvalidServiceArgument The service call argument 'artifactId' "
              "is missing.");
    EXPECT_EQ(errorId([&] {
                  s[1]->serviceCall("getArtifact", {{"artifactId", "nope"}});
              }),
              "alm:project_except:InvalidServiceArgumentValue The service call argument "
              "'artifactId' is not valid: no artifact with that id");
    // A value of the wrong JSON type is reported by the JSON library, so this text has no error id
    // in front.
    EXPECT_EQ(errorId([&] {
                  s[1]->serviceCall("getArtifact", {{"artifactId", 5}});
              }),
              "[json.exception.type_error.302] type must be string, but is number");
    // Zero lies just below the accepted range of 1 to 1000 and is refused instead of being taken
    // as "use the default".
    EXPECT_EQ(errorId([&] {
                  s[3]->serviceCall("runAnalysis", {{"artifactId", "m1"}, {"steps", 0}});
              }),
              "alm:project_except:InvalidServiceArgumentValue The service call argument 'steps' "
              "is not valid: must be between 1 and 1000");
    EXPECT_NE(errorId([&] {
                  factory->serviceCall("openProject", {{"projectPath", root + "/none"}});
              }).find("InvalidServiceArgumentValue"),
              std::string::npos);
    // The text breaks off after the key, so the parser meets the end of the file where a value
    // should be.
    const basic_path broken = makeProject("broken", "{\"artifacts\": ");
    EXPECT_NE(errorId([&] { factory->openProject(broken); }).find("parse_error"),
              std::string::npos);
    // The explicit length is needed, since a plain literal would end at the NUL. The six bytes are
    // the two braces, the NUL and "jun": a complete object followed by rubbish, which must be
    // refused and not read up to the NUL.
    const basic_path junk = makeProject("junk", std::string("{}\0junk", 6));
    EXPECT_NE(errorId([&] { factory->openProject(junk); }).find("unexpected NUL byte"),
              std::string::npos);
    // Valid JSON this time, but with an object where the list of artifacts belongs, so the check
    // of the content has to catch it.
    const basic_path wrong = makeProject("wrong", "{\"artifacts\": {}}");
    EXPECT_NE(errorId([&] { factory->openProject(wrong); }).find("expected an array"),
              std::string::npos);
    // A failed open leaves nothing registered, so the project counts as not open.
    EXPECT_EQ(alm::ProjectServicePlatform::get(broken), nullptr);
}

TEST_F(ProjectsTest, FactoryCallsAndFolderDefaults) {
    // No project.json is written, so every value seen below is a default.
    const basic_path plain = makeProject("plain");
    const JsonType opened = factory->serviceCall("openProject", {{"projectPath", plain.utf8()}});
    EXPECT_EQ(opened, (JsonType{{"result", {{"name", "plain"}, {"projectPath", plain.utf8()}}}}));
    EXPECT_EQ(factory->serviceCall("getOpenProjects", {}), (JsonType{{"result", {plain.utf8()}}}));
    EXPECT_EQ(alm::GlobalProjectObserver::get()->serviceCall("isProjectOpen",
                                                             {{"projectPath", plain.utf8()}}),
              (JsonType{{"result", true}}));
    // The folder itself stands in as the single artifact, with its name used for both id and name.
    EXPECT_EQ(alm::ArtifactService::get(alm::ProjectServicePlatform::get(plain), true)
                  ->serviceCall("getArtifacts", {}),
              (JsonType{{"result", {{{"id", "plain"}, {"class", "model"}, {"name", "plain"}}}}}));
    EXPECT_EQ(factory->serviceCall("closeProject", {{"projectPath", plain.utf8()}}),
              (JsonType{{"result", true}}));
    // An empty array is spelled out, because empty braces would make a JSON null and the
    // comparison would fail.
    EXPECT_EQ(factory->serviceCall("getOpenProjects", {}),
              (JsonType{{"result", JsonType::array()}}));
}

TEST_F(ProjectsTest, AnalysisReportsProgressAndFinishes) {
    const basic_path path = makeProject("demo", demoProject);
    factory->openProject(path);
    const auto s = lookups(path);
    EventLog events;
    // Two services are watched: progress and the finish come from the execution service, the
    // changed metric from the result service.
    events.watch(s[2]);
    events.watch(s[3]);

    // The last argument says whether the operation may be cancelled. Its id is what ties the
    // progress events to this run.
    auto operation = alm::createOperationForService(s[3], 0, true);
    StartedCall run(s[3], "runAnalysis", {{"artifactId", "m1"}, {"steps", 4}, {"stepMillis", 1}},
                    operation);
    const auto& response = run.answer("the analysis");
    ASSERT_FALSE(response.error);
    // The response carries the reply as JSON text, so this comparison also depends on the order of
    // the keys.
    EXPECT_EQ(response.result, R"({"result":{"artifactId":"m1","status":"completed","steps":4}})");
    const std::string id = boost::uuids::to_string(operation->getMainId());
    std::vector<double> percents;
    for (const auto& e : events.named("analysisProgress")) {
        EXPECT_EQ(e.payload["operationId"], id);
        percents.push_back(e.payload["percent"].get<double>());
    }
    // With 4 steps each one adds 100 / 4 = 25 percent, and the events arrive in that order.
    EXPECT_EQ(percents, (std::vector<double>{25, 50, 75, 100}));
    EXPECT_EQ(operation->getProgress(), 100);
    EXPECT_EQ(events.named("analysisFinished").size(), 1u);
    ASSERT_EQ(events.named("resultsChanged").size(), 1u);
    // A finished run is counted as a metric of its artifact, so it changes the project's results.
    EXPECT_EQ(events.named("resultsChanged")[0].payload["metric"], "analysisRuns");
    // Once the run has ended there is nothing left to cancel, so the answer is false.
    EXPECT_FALSE(alm::OperationManager::get()->cancelOperation(operation->getMainId()));
}

TEST_F(ProjectsTest, AnAnalysisOfAnArtifactWithoutResultsGivesItItsFirst) {
    const basic_path path = makeProject("demo", demoProject);
    factory->openProject(path);
    const auto s = lookups(path);
    // One step without waiting keeps the direct calls short.
    const JsonType run = {{"artifactId", "m2"}, {"steps", 1}, {"stepMillis", 0}};
    EXPECT_EQ(s[3]->serviceCall("runAnalysis", run).at("result").at("status"), "completed");
    EXPECT_EQ(s[3]->serviceCall("runAnalysis", run).at("result").at("status"), "completed");
    // The first run creates the entry for m2 with a count of 1 and the second raises it to 2,
    // while the entry of m1 stays as it was.
    EXPECT_EQ(
        s[2]->serviceCall("getResults", {}),
        (JsonType{{"result", {{"m1", {{"complexity", 12}}}, {"m2", {{"analysisRuns", 2}}}}}}));
}

TEST_F(ProjectsTest, AnAnalysisWhoseArtifactIsRemovedFailsAndRecordsNothing) {
    const basic_path path = makeProject("demo", demoProject);
    factory->openProject(path);
    const auto s = lookups(path);
    // Removed before the run starts or while it runs: either way it must fail without writing.
    StartedCall run(s[3], "runAnalysis", {{"artifactId", "m2"}, {"steps", 40}, {"stepMillis", 5}});
    // The run has 40 steps of 5 ms, about 200 ms in all, and this call does not wait for it to
    // end.
    EXPECT_EQ(s[1]->serviceCall("removeArtifact", {{"artifactId", "m2"}}),
              (JsonType{{"result", true}}));
    EXPECT_NE(errorText(run.answer("the analysis")).find("no artifact with that id"),
              std::string::npos);
    // No entry for m2 has appeared, so the failed run did not bring back results for an artifact
    // that is gone.
    EXPECT_EQ(s[2]->serviceCall("getResults", {}),
              (JsonType{{"result", {{"m1", {{"complexity", 12}}}}}}));
}

TEST_F(ProjectsTest, AnalysisStopsWhenItsOperationIsCancelled) {
    const basic_path path = makeProject("demo", demoProject);
    factory->openProject(path);
    const auto execution = lookups(path)[3];
    EventLog events;
    events.watch(execution);

    auto operation = alm::createOperationForService(execution, 0, true);
    // A counter and not a flag, so that a second answer to the same call would show.
    std::atomic<int> answers{0};
    IServiceConnector::ServiceResponse response;
    // With 1000 steps of 5 ms the run needs about five seconds, so it cannot finish by itself
    // before it is cancelled.
    IServiceConnector::serviceCall(
        execution, "runAnalysis", {{"artifactId", "m1"}, {"steps", 1000}, {"stepMillis", 5}},
        [&](IServiceConnector::ServiceResponse&& r) {
            response = std::move(r);
            ++answers;
        },
        operation);
    // Waits for the first progress event, so the cancellation meets a run that is under way and
    // not one that is still queued.
    pumpUntil([&] { return !events.named("analysisProgress").empty(); }, "first progress");
    EXPECT_TRUE(alm::OperationManager::get()->cancelOperation(operation->getMainId()));
    pumpUntil([&] { return answers.load() > 0; }, "the cancelled answer");
    // Leaves a little time for a wrong second answer to arrive before the answers are counted.
    orlix::testing::pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(answers.load(), 1);
    ASSERT_TRUE(response.error);
    try {
        std::rethrow_exception(response.error);
    } catch (const foundation::core::except::IUserException& e) {
        EXPECT_EQ(e.GetID(), "alm:project_except:OperationCancelled");
    }
    EXPECT_EQ(events.named("analysisCancelled").size(), 1u);
    EXPECT_TRUE(events.named("analysisFinished").empty());
    // Fewer events than steps shows that the run broke off early instead of only being reported as
    // cancelled.
    EXPECT_LT(events.named("analysisProgress").size(), 1000u);
}

TEST_F(ProjectsTest, AStopCancelsEveryOperationWithItsOwnErrorAndLeavesTheManagerIdle) {
    const basic_path path = makeProject("demo", demoProject);
    factory->openProject(path);
    const auto execution = lookups(path)[3];
    auto& manager = *alm::OperationManager::get();
    HeldAnalyses held;
    // One analysis running (held at its start), one operation that may not be cancelled.
    auto running = alm::createOperationForService(execution, 0, true);
    StartedCall run(execution, "runAnalysis", {{"artifactId", "m1"}}, running);
    // No call uses this operation yet; the manager counts it from its creation.
    auto uncancellable = alm::createOperationForService(execution, 0, false);
    pumpUntil([] { return metric::ExecutionService::heldRuns() == 1; }, "the held analysis");
    // The held analysis keeps the manager busy, so the wait runs out after 20 ms and answers
    // false.
    EXPECT_FALSE(manager.waitUntilIdle(std::chrono::milliseconds(20)));

    // Returns how many operations were newly marked: the running one and the one that may not be
    // cancelled, because a stop does not ask for permission.
    EXPECT_EQ(manager.cancelAllForStop(), 2u);
    EXPECT_EQ(manager.cancelAllForStop(), 0u) << "each operation is marked once";
    EXPECT_TRUE(uncancellable->isStopping() && uncancellable->isCancelled());
    // The hold is still on here, so the run ends because it notices the stop and not because it is
    // released.
    const auto& answer = run.answer("the stopped analysis");
    EXPECT_EQ(errorText(answer), "The host is stopping.");
    try {
        std::rethrow_exception(answer.error);
    } catch (const foundation::core::except::IUserException& e) {
        EXPECT_EQ(e.GetID(), "alm:project_except:HostStopping");
    }
    // A call whose operation was stopped before it started is answered the same way.
    StartedCall late(execution, "runAnalysis", {{"artifactId", "m1"}}, uncancellable);
    EXPECT_EQ(errorText(late.answer()), "The host is stopping.");
    // Both calls have been answered, but an operation may end slightly later, hence a wait with a
    // limit.
    EXPECT_TRUE(manager.waitUntilIdle(std::chrono::seconds(5)));
}

// A plain TEST without the fixture, since it starts and stops the host itself. The call has no
// operation that could be marked, so the run has to learn of the stop in another way.
TEST(ExecutionStop, AnAnalysisWithoutAnOperationEndsWhenTheHostStops) {
    orlix::host::start();
    std::string root = (std::filesystem::temp_directory_path() / "orlix-stop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    const basic_path path =
        alm::GlobalProjectFactory::get()->openProject(fl::i18n::utf8_to_ustring(root));
    // The hold stays on until after the stop, so the run cannot end by simply being released.
    metric::ExecutionService::holdRuns(true);
    // Shared with the callback by value, because the answer arrives while the host is stopping,
    // outside the flow of this function.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto error = std::make_shared<std::string>();
    // The folder has no project.json, so its one artifact carries the folder's name as its id.
    IServiceConnector::serviceCall(
        lookups(path)[3], "runAnalysis",
        {{"artifactId", std::filesystem::path(root).filename().string()}},
        [answered, error](IServiceConnector::ServiceResponse&& response) {
            *error = errorText(response);
            *answered = true;
        },
        nullptr);
    // Stopping earlier could meet a call that is still queued, and the test would no longer be
    // about a running analysis.
    pumpUntil([] { return metric::ExecutionService::heldRuns() == 1; }, "the held analysis");
    // The pool finishes its tasks at stop; the held run must notice the stop and end.
    orlix::host::stop();
    metric::ExecutionService::holdRuns(false);
    // Nothing is pumped after the stop: the answer must have been delivered by the time stop()
    // returned.
    EXPECT_TRUE(answered->load());
    EXPECT_EQ(*error, "The host is stopping.");
    alm::GlobalProjectFactory::get()->closeAllProjects();
    std::filesystem::remove_all(root);
}

TEST_F(ProjectsTest, AnalysesTakeTheirDefaultsFromTheConfigurationAndExplicitArgumentsWin) {
    const basic_path path = makeProject("configured", R"({"artifacts": [{"id": "m1"}],
                          "configuration": {"analysisSteps": 3, "stepMillis": 0}})");
    factory->openProject(path);
    const auto s = lookups(path);
    EventLog events;
    events.watch(s[3]);
    struct Row {
        const char* name;
        JsonType args;
        long long steps, stepMillis;
    };
    // The project is configured with 3 steps and no waiting. Each argument is settled by itself:
    // with steps given as 2, the step time still comes from the configuration.
    const Row rows[] = {
        {"both from the configuration", {{"artifactId", "m1"}}, 3, 0},
        {"explicit steps win", {{"artifactId", "m1"}, {"steps", 2}}, 2, 0},
        {"explicit step time wins", {{"artifactId", "m1"}, {"steps", 1}, {"stepMillis", 1}}, 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(s[3]->serviceCall("runAnalysis", row.args).at("result").at("steps"), row.steps);
        const auto started = events.named("analysisStarted");
        ASSERT_FALSE(started.empty());
        // The log keeps the events of all rows, so the last one belongs to this row. The operation
        // id is empty because the call was made without an operation.
        EXPECT_EQ(started.back().payload, (JsonType{{"operationId", ""},
                                                    {"artifactId", "m1"},
                                                    {"steps", row.steps},
                                                    {"stepMillis", row.stepMillis}}));
    }
    // Without them in the configuration: the built-in 10 steps of 100 ms. A bad configured value
    // is a clear error.
    EXPECT_EQ(s[4]->serviceCall("setConfigurationValue", {{"key", "stepMillis"}, {"value", "x"}}),
              (JsonType{{"result", nullptr}}));
    // The call gives no step time, so the unusable configured value is read and refused.
    EXPECT_THROW(s[3]->serviceCall("runAnalysis", {{"artifactId", "m1"}}),
                 foundation::core::except::IUserException);
    EXPECT_EQ(s[3]->serviceCall("runAnalysis", {{"artifactId", "m1"}, {"stepMillis", 0}})
                  .at("result")
                  .at("steps"),
              3)
        << "an explicit argument is read instead";
    const basic_path plain = makeProject("plain");
    factory->openProject(plain);
    // Held so that the defaults can be read from the list of running analyses instead of being
    // measured.
    HeldAnalyses held;
    StartedCall run(lookups(plain)[3], "runAnalysis", {{"artifactId", "plain"}});
    pumpUntil([] { return metric::ExecutionService::heldRuns() == 1; }, "the held analysis");
    const JsonType running = lookups(plain)[3]->serviceCall("getRunningAnalyses", {});
    ASSERT_EQ(running.at("result").size(), 1u);
    EXPECT_EQ(running.at("result")[0].at("steps"), 10);
    EXPECT_EQ(running.at("result")[0].at("stepMillis"), 100);
    lookups(plain)[2]->serviceCall("getResults", {});  // other calls answer meanwhile
    // Released by hand, since the hold would otherwise last until the end of the test and the
    // answer below would never come. The run then takes its 10 steps of 100 ms, about a second.
    metric::ExecutionService::holdRuns(false);
    EXPECT_EQ(errorText(run.answer("the default analysis")), "no error");
}

TEST_F(ProjectsTest, RunningAndEndedAnalysesAreListedWithTheirOutcomes) {
    const basic_path path = makeProject("demo", demoProject);
    factory->openProject(path);
    const auto execution = lookups(path)[3];
    EXPECT_EQ(execution->serviceCall("getRunningAnalyses", {}),
              (JsonType{{"result", JsonType::array()}}));
    EXPECT_EQ(execution->serviceCall("getAnalysisRuns", {}),
              (JsonType{{"result", JsonType::array()}}));

    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::vector<std::string> ids;
    std::vector<std::unique_ptr<StartedCall>> calls;
    {
        HeldAnalyses held;
        for (const char* artifact : {"m1", "m2", "m1", "m2"}) {
            auto operation = alm::createOperationForService(execution, 0, true);
            ids.push_back(boost::uuids::to_string(operation->getMainId()));
            calls.push_back(std::make_unique<StartedCall>(
                execution, "runAnalysis",
                JsonType{{"artifactId", artifact}, {"steps", 2}, {"stepMillis", 0}}, operation));
        }
        auto byState = steadyRuns(execution, 4);
        const std::size_t width = orlix::host::WorkerPool::instance().width();
        ASSERT_EQ(byState["running"].size(), std::min<std::size_t>(4, width));
        std::vector<std::string> listed;
        for (const auto& run : byState["running"]) {
            listed.push_back(run.at("operationId"));
            EXPECT_EQ(run.at("percent"), 0);
            EXPECT_EQ(run.at("steps"), 2);
            EXPECT_EQ(run.at("stepMillis"), 0);
            EXPECT_GE(run.at("startedAt").get<long long>(), before);
            EXPECT_EQ(run.at("settings").at("steps"), 2);
            EXPECT_EQ(run.size(), 8u) << run.dump();
        }
        for (const auto& run : byState["queued"]) {
            listed.push_back(run.at("operationId"));
            EXPECT_EQ(run.at("percent"), 0);
            EXPECT_EQ(run.at("startedAt"), nullptr);
            EXPECT_GE(run.at("queuedAt").get<long long>(), before);
        }
        std::vector<std::string> sortedIds = ids;
        std::sort(listed.begin(), listed.end());
        std::sort(sortedIds.begin(), sortedIds.end());
        EXPECT_EQ(listed, sortedIds);
        // The second run is cancelled, the third stopped with the host's stop, while held (each
        // once it runs: on a narrow lane the next starts when one ends).
        EXPECT_TRUE(alm::OperationManager::get()->cancelOperation(
            boost::uuids::string_generator()(ids[1])));
        EXPECT_EQ(errorText(calls[1]->answer()), "The operation was cancelled.");
        pumpUntil([&] { return stateOf(execution, ids[2]) == "running"; }, "the third run");
        alm::OperationManager::get()
            ->find(boost::uuids::string_generator()(ids[2]))
            ->cancelForStop();
        EXPECT_EQ(errorText(calls[2]->answer()), "The host is stopping.");
        pumpUntil([&] { return stateOf(execution, ids[3]) == "running"; }, "the fourth run");
        // The fourth run's artifact goes while it runs.
        lookups(path)[1]->serviceCall("removeArtifact", {{"artifactId", "m2"}});
    }
    EXPECT_EQ(errorText(calls[0]->answer()), "no error");
    EXPECT_NE(errorText(calls[3]->answer()).find("no artifact with that id"), std::string::npos);
    // A run whose artifact does not exist never starts, so it is no run.
    EXPECT_THROW(execution->serviceCall("runAnalysis", {{"artifactId", "none"}}),
                 foundation::core::except::IUserException);

    const JsonType runs = execution->serviceCall("getAnalysisRuns", {}).at("result");
    ASSERT_EQ(runs.size(), 4u) << runs.dump();
    std::map<std::string, std::string> outcomes;
    for (const auto& run : runs) {
        outcomes[run.at("operationId")] = run.at("outcome");
        EXPECT_GE(run.at("durationMillis").get<long long>(), 0);
        EXPECT_GE(run.at("startedAt").get<long long>(), before);
        EXPECT_EQ(run.at("settings").at("stepMillis"), 0);
        EXPECT_EQ(run.size(), 6u) << run.dump();
    }
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{ids[0], "completed"},
                                                            {ids[1], "cancelled"},
                                                            {ids[2], "stopped"},
                                                            {ids[3], "failed"}}));
    EXPECT_EQ(execution->serviceCall("getRunningAnalyses", {}),
              (JsonType{{"result", JsonType::array()}}));
}

// More runs than the long-work lane has workers: the others wait in line, listed and announced
// with their place, and start in turn; one cancelled while it waits leaves the line.
TEST_F(ProjectsTest, RunsBeyondTheLanesWidthAreListedAsQueuedWithTheirPlace) {
    const basic_path path = makeProject("demo", demoProject);
    factory->openProject(path);
    const auto execution = lookups(path)[3];
    EventLog events;
    events.watch(execution);
    const std::size_t width = orlix::host::WorkerPool::instance().width();
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::vector<std::string> ids;
    std::vector<std::unique_ptr<StartedCall>> calls;
    {
        HeldAnalyses held;
        for (std::size_t i = 0; i < width + 3; ++i) {
            auto operation = alm::createOperationForService(execution, 0, true);
            ids.push_back(boost::uuids::to_string(operation->getMainId()));
            calls.push_back(std::make_unique<StartedCall>(
                execution, "runAnalysis",
                JsonType{{"artifactId", "m1"}, {"steps", 1}, {"stepMillis", 0}}, operation));
        }
        auto byState = steadyRuns(execution, width + 3);
        ASSERT_EQ(byState["running"].size(), width);
        const std::vector<JsonType>& queued = byState["queued"];
        ASSERT_EQ(queued.size(), 3u);
        for (std::size_t i = 0; i < queued.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(queued[i].at("operationId"), ids[width + i]) << "by position";
            EXPECT_EQ(queued[i].at("artifactId"), "m1");
            EXPECT_EQ(queued[i].at("position"), i + 1);
            EXPECT_EQ(queued[i].at("percent"), 0);
            EXPECT_EQ(queued[i].at("startedAt"), nullptr);
            EXPECT_GE(queued[i].at("queuedAt").get<long long>(), before);
        }
        const auto announced = events.named("analysisQueued");
        ASSERT_EQ(announced.size(), 3u);
        for (std::size_t i = 0; i < announced.size(); ++i) {
            EXPECT_EQ(announced[i].payload, (JsonType{{"operationId", ids[width + i]},
                                                      {"artifactId", "m1"},
                                                      {"position", i + 1}}));
        }
        EXPECT_EQ(events.named("analysisStarted").size(), width) << "the queued have not started";

        // The first in line is cancelled: it leaves the list at once, the others move up.
        EXPECT_TRUE(alm::OperationManager::get()->cancelOperation(
            boost::uuids::string_generator()(ids[width])));
        const JsonType listed = execution->serviceCall("getRunningAnalyses", {}).at("result");
        ASSERT_EQ(listed.size(), width + 2);
        EXPECT_EQ(listed[width].at("operationId"), ids[width + 1]);
        EXPECT_EQ(listed[width].at("position"), 1);
        EXPECT_EQ(listed[width + 1].at("position"), 2);
    }
    // It ends as a call cancelled before it starts: answered, never started.
    EXPECT_EQ(errorText(calls[width]->answer()), "The operation was cancelled.");
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i != width) {
            EXPECT_EQ(errorText(calls[i]->answer()), "no error") << i;
        }
    }
    EXPECT_EQ(execution->serviceCall("getRunningAnalyses", {}),
              (JsonType{{"result", JsonType::array()}}));
    std::vector<std::string> started;
    for (const auto& event : events.named("analysisStarted")) {
        started.push_back(event.payload.at("operationId"));
    }
    std::vector<std::string> expected = ids;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(width));
    std::sort(started.begin(), started.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(started, expected);
    EXPECT_EQ(execution->serviceCall("getAnalysisRuns", {}).at("result").size(), width + 2);
}

TEST_F(ProjectsTest, EndedRunsAreKeptUpToTheBoundOldestFirst) {
    const basic_path path = makeProject("demo", demoProject);
    factory->openProject(path);
    const auto execution = lookups(path)[3];
    const std::size_t bound = metric::ExecutionService::keptRuns;
    std::vector<std::string> ids;
    // The loop includes the bound and so makes one run more than is kept: with a bound of 3 there
    // would be runs 0 to 3, and run 0 would have to go.
    for (std::size_t i = 0; i <= bound; ++i) {
        auto operation = alm::createOperationForService(execution, 0, true);
        ids.push_back(boost::uuids::to_string(operation->getMainId()));
        // A direct call returns when its run has ended, so the runs end in the order of their ids
        // and the oldest is known.
        execution->serviceCall("runAnalysis",
                               {{"artifactId", "m2"}, {"steps", 1}, {"stepMillis", 0}}, operation);
    }
    const JsonType runs = execution->serviceCall("getAnalysisRuns", {}).at("result");
    ASSERT_EQ(runs.size(), bound);
    EXPECT_EQ(runs.front().at("operationId"), ids[1]) << "the oldest went first";
    EXPECT_EQ(runs.back().at("operationId"), ids[bound]);
}

TEST_F(ProjectsTest, TheDemoProjectRunsItsConfiguredAnalysisOnEveryArtifact) {
    // A copy: the runs it records must not land in the checkout.
    std::filesystem::copy(DEMO_PROJECT, root + "/shipped-demo");
    const basic_path path = factory->openProject(fl::i18n::utf8_to_ustring(root + "/shipped-demo"));
    const auto s = lookups(path);
    const JsonType artifacts = s[1]->serviceCall("getArtifacts", {}).at("result");
    ASSERT_FALSE(artifacts.empty());
    EventLog events;
    events.watch(s[3]);
    HeldAnalyses held;
    std::vector<std::unique_ptr<StartedCall>> runs;
    for (const auto& artifact : artifacts) {
        runs.push_back(std::make_unique<StartedCall>(
            s[3], "runAnalysis", JsonType{{"artifactId", artifact.at("id")}},
            alm::createOperationForService(s[3], 0, true)));
    }
    // Each is listed, running or waiting for the long-work lane.
    const auto byState = steadyRuns(s[3], artifacts.size());
    // The demo's configuration (8 steps of 150 ms) is what a run without arguments takes.
    for (const auto& run : byState.at("running")) {
        EXPECT_EQ(run.at("steps"), 8);
        EXPECT_EQ(run.at("stepMillis"), 150);
    }
    // Every artifact's run completes, the document without results included.
    metric::ExecutionService::holdRuns(false);
    for (auto& run : runs) {
        EXPECT_EQ(errorText(run->answer()), "no error");
    }
    ASSERT_EQ(events.named("analysisStarted").size(), artifacts.size());
    for (const auto& started : events.named("analysisStarted")) {
        EXPECT_EQ(started.payload.at("steps"), 8);
        EXPECT_EQ(started.payload.at("stepMillis"), 150);
    }
    const JsonType results = s[2]->serviceCall("getResults", {}).at("result");
    EXPECT_EQ(results.size(), artifacts.size());
    for (const auto& [id, metrics] : results.items()) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(metrics.is_object());
        EXPECT_EQ(metrics.at("analysisRuns"), 1);
    }
}

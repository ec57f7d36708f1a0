// The project's journal: what a page shows is kept in `<project>/dashboard/journal.jsonl`, in
// order, across restarts, within its bound; ProjectService "getJournal" serves it by time and
// kind, a page at a time. Thresholds are judged by the host as results change, and runs record
// the settings they ran with.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <numeric>
#include <optional>
#include <vector>

#include "alm/ArtifactService.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "alm/OperationStatus.hpp"
#include "alm/ProjectService.hpp"
#include "alm/ProjectServicePlatform.hpp"
#include "alm/utils/LogOutputs.hpp"
#include "alm/utils/LoggerConfig.hpp"
#include "fl/i18n/Unicode.hpp"
#include "foundation/core/except/IException.hpp"
#include "metric/ConfigurationService.hpp"
#include "metric/ExecutionService.hpp"
#include "metric/data/ResultService.hpp"
#include "support/HeldAnalyses.hpp"
#include "support/HostTest.hpp"

using alm::JsonType;
using orlix::testing::pumpUntil;
namespace fs = std::filesystem;

namespace {

constexpr const char* journalFile = "dashboard/journal.jsonl";
constexpr std::size_t keptEntries = 5000;

const char* projectFile = R"({
    "name": "Demo",
    "artifacts": [{"id": "a"}, {"id": "b"}, {"id": "r0"}, {"id": "r1"}, {"id": "r2"},
                  {"id": "r3"}, {"id": "r4"}, {"id": "r5"}, {"id": "r6"}, {"id": "r7"}],
    "results": {"a": {"coverage": 90}},
    "configuration": {
        "analysisSteps": 1, "stepMillis": 0,
        "thresholds": {"complexity": 20, "coverage": 80, "odd": "high", "weird": 5},
        "thresholdSides": {"coverage": "below", "weird": "left"}
    }
})";

std::vector<std::string> kindsOf(const JsonType& entries) {
    std::vector<std::string> kinds;
    for (const auto& entry : entries) {
        kinds.push_back(entry.at("kind"));
    }
    return kinds;
}

std::vector<std::uint64_t> seqsOf(const JsonType& entries) {
    std::vector<std::uint64_t> seqs;
    for (const auto& entry : entries) {
        seqs.push_back(entry.at("seq"));
    }
    return seqs;
}

// The entry without the members every entry has.
JsonType fieldsOf(JsonType entry) {
    for (const char* key : {"seq", "time", "kind"}) {
        entry.erase(key);
    }
    return entry;
}

std::string errorIdOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const foundation::core::except::IUserException& error) {
        return error.GetID();
    }
    return "no error";
}

class JournalTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        std::string pattern = (fs::temp_directory_path() / "orlix-journal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        project = pattern;
        std::ofstream(project / "project.json") << projectFile;
    }
    void TearDown() override {
        alm::GlobalProjectFactory::get()->closeAllProjects();
        alm::utils::LoggerConfig::shutdown();
        fs::remove_all(project);
        HostTest::TearDown();
    }

    // The project opened afresh, as a restarted host opens it.
    void reopen() {
        const auto factory = alm::GlobalProjectFactory::get();
        factory->closeAllProjects();
        path = factory->openProject(fl::i18n::utf8_to_ustring(project.string()));
    }
    std::shared_ptr<alm::ProjectServicePlatform> platform() const {
        return alm::ProjectServicePlatform::get(path);
    }
    JsonType call(const std::shared_ptr<alm::IServiceConnector>& service, const std::string& name,
                  const JsonType& args = JsonType::object()) {
        return service->serviceCall(name, args).at("result");
    }
    JsonType projectCall(const std::string& name, const JsonType& args = JsonType::object()) {
        return call(alm::ProjectService::get(platform(), true), name, args);
    }
    JsonType journal(const JsonType& args = JsonType::object()) {
        return projectCall("getJournal", args);
    }
    JsonType configure(const std::string& key, const JsonType& value) {
        return call(metric::ConfigurationService::get(path), "setConfigurationValue",
                    {{"key", key}, {"value", value}});
    }
    void setMetric(const std::string& artifact, const std::string& metric, const JsonType& value) {
        call(metric::data::ResultService::get(platform(), true), "setMetric",
             {{"artifactId", artifact}, {"metric", metric}, {"value", value}});
    }
    std::shared_ptr<metric::ExecutionService> execution() const {
        return metric::ExecutionService::get(platform(), true);
    }
    // A run held at its start until `whileHeld` is done; answers its error id.
    std::string heldRun(const std::string& artifact,
                        const std::function<void(alm::OperationStatus&)>& whileHeld) {
        auto held = std::make_unique<orlix::testing::HeldAnalyses>();
        auto operation = alm::createOperationForService(execution(), 0, true);
        auto ended = std::async(std::launch::async, [&] {
            return errorIdOf([&] {
                execution()->serviceCall("runAnalysis", {{"artifactId", artifact}}, operation);
            });
        });
        pumpUntil([] { return metric::ExecutionService::heldRuns() == 1; }, "the held run");
        whileHeld(*operation);
        held.reset();
        return ended.get();
    }

    std::vector<std::string> fileLines() const {
        std::ifstream file(project / journalFile);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    void writeJournal(const std::string& text) const {
        fs::create_directories((project / journalFile).parent_path());
        std::ofstream(project / journalFile, std::ios::binary) << text;
    }

    fs::path project;
    fl::filesystem::basic_path path;
};

TEST_F(JournalTest, AProjectsEventsAreJournaledInOrderAndOutlastTheHost) {
    reopen();
    projectCall("setProjectName", {{"name", "Renamed"}});
    configure("analysisSteps", 2);
    setMetric("a", "coverage", 70);
    configure("analysisSteps", 1);
    execution()->serviceCall("runAnalysis", {{"artifactId", "a"}});
    EXPECT_EQ(heldRun("a",
                      [&](alm::OperationStatus& operation) {
                          const JsonType running = call(execution(), "getRunningAnalyses");
                          EXPECT_EQ(running.at(0).at("settings").at("steps"), 1);
                          alm::OperationManager::get()->cancelOperation(operation.getMainId());
                      }),
              "alm:project_except:OperationCancelled");
    EXPECT_EQ(heldRun("b",
                      [&](alm::OperationStatus&) {
                          call(alm::ArtifactService::get(platform(), true), "removeArtifact",
                               {{"artifactId", "b"}});
                      }),
              "alm:project_except:InvalidServiceArgumentValue");
    configure("note", std::string(5000, 'x'));
    reopen();

    const JsonType reply = journal();
    EXPECT_EQ(reply.at("earlier"), nullptr);
    const JsonType& entries = reply.at("entries");
    EXPECT_EQ(kindsOf(entries),
              (std::vector<std::string>{
                  "projectOpened", "projectNameChanged", "configurationChanged", "thresholdCrossed",
                  "configurationChanged", "analysisStarted", "analysisFinished", "analysisStarted",
                  "analysisCancelled", "analysisStarted", "analysisFailed", "configurationChanged",
                  "projectClosed", "projectOpened"}));
    std::vector<std::uint64_t> seqs(entries.size());
    std::iota(seqs.begin(), seqs.end(), 1);
    EXPECT_EQ(seqsOf(entries), seqs);
    for (std::size_t i = 1; i < entries.size(); ++i) {
        EXPECT_LE(entries[i - 1].at("time"), entries[i].at("time"));
    }
    EXPECT_EQ(fieldsOf(entries[0]), (JsonType{{"name", "Demo"}, {"configurationVersion", 1}}));
    EXPECT_EQ(fieldsOf(entries[1]), (JsonType{{"name", "Renamed"}, {"old", "Demo"}}));
    EXPECT_EQ(
        fieldsOf(entries[2]),
        (JsonType{
            {"key", "analysisSteps"}, {"old", 1}, {"value", 2}, {"configurationVersion", 2}}));
    EXPECT_EQ(fieldsOf(entries[3]), (JsonType{{"artifactId", "a"},
                                              {"metric", "coverage"},
                                              {"value", 70},
                                              {"threshold", 80},
                                              {"side", "below"},
                                              {"direction", "past"}}));
    EXPECT_EQ(entries[5].at("steps"), 1);
    EXPECT_EQ(entries[6].at("outcome"), "completed");
    EXPECT_EQ(entries[6].at("operationId"), entries[5].at("operationId"));
    EXPECT_EQ(entries[8].at("outcome"), "cancelled");
    EXPECT_EQ(entries[10].at("outcome"), "failed");
    EXPECT_NE(entries[10].at("error").get<std::string>().find("no artifact with that id"),
              std::string::npos);
    EXPECT_EQ(fieldsOf(entries[11]), (JsonType{{"key", "note"},
                                               {"old", nullptr},
                                               {"value", nullptr},
                                               {"configurationVersion", 4},
                                               {"omitted", {"value"}}}))
        << "a value too long for the journal is named, not kept";
    EXPECT_EQ(entries[13].at("configurationVersion"), 5) << "the count goes on after a restart";
    EXPECT_EQ(fileLines().size(), entries.size());
}

// Opening and closing alone write nothing into the project: they wait for something else.
TEST_F(JournalTest, AProjectOnlyOpenedAndClosedIsLeftAsItWas) {
    reopen();
    reopen();
    EXPECT_FALSE(fs::exists(project / "dashboard"));
    EXPECT_EQ(kindsOf(journal().at("entries")), std::vector<std::string>{"projectOpened"});
    projectCall("setProjectName", {{"name", "Renamed"}});
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(JsonType::parse(lines[0]).at("kind"), "projectOpened");
    EXPECT_EQ(JsonType::parse(lines[1]).at("kind"), "projectNameChanged");
}

TEST_F(JournalTest, AJournalAtTwiceItsBoundIsCompactedToTheNewestEntries) {
    std::string text;
    for (std::size_t seq = 1; seq <= 2 * keptEntries; ++seq) {
        text += JsonType({{"seq", seq}, {"time", seq}, {"kind", "layoutSaved"}}).dump() + "\n";
    }
    writeJournal(text);
    reopen();  // its "projectOpened" is the entry past the bound
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), keptEntries);
    EXPECT_EQ(JsonType::parse(lines.front()).at("seq"), keptEntries + 2);
    EXPECT_EQ(JsonType::parse(lines.back()).at("kind"), "projectOpened");
    EXPECT_EQ(JsonType::parse(lines.back()).at("seq"), 2 * keptEntries + 1);

    // Paged back from the newest, the whole journal comes once, in order.
    std::vector<std::uint64_t> seqs;
    JsonType args = {{"limit", 500}};
    for (int page = 0; page < 20; ++page) {
        const JsonType reply = journal(args);
        const auto some = seqsOf(reply.at("entries"));
        seqs.insert(seqs.begin(), some.begin(), some.end());
        if (reply.at("earlier").is_null()) {
            break;
        }
        args["before"] = reply.at("earlier");
    }
    std::vector<std::uint64_t> expected(keptEntries);
    std::iota(expected.begin(), expected.end(), keptEntries + 2);
    EXPECT_EQ(seqs, expected);
}

TEST_F(JournalTest, ATornLineIsSkippedAndTheNextEntryStartsOnAFreshLine) {
    const JsonType kept = {{"seq", 7}, {"time", 1}, {"kind", "layoutSaved"}};
    writeJournal(kept.dump() + "\n" + R"({"seq": 8, "time": 2, "ki)");
    reopen();
    const JsonType entries = journal().at("entries");
    EXPECT_EQ(seqsOf(entries), (std::vector<std::uint64_t>{7, 8}));
    EXPECT_EQ(kindsOf(entries), (std::vector<std::string>{"layoutSaved", "projectOpened"}));
    const auto lines = fileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], R"({"seq": 8, "time": 2, "ki)") << "the torn line ended as it was";
    EXPECT_EQ(JsonType::parse(lines[2]).at("kind"), "projectOpened");
}

TEST_F(JournalTest, AJournalThatCannotBeWrittenIsKeptInMemoryAndLoggedOnce) {
    // A link in the file's place, to nowhere: read as no journal, never written through.
    const fs::path nowhere = project.string() + "-elsewhere.jsonl";
    fs::create_directories((project / journalFile).parent_path());
    fs::create_symlink(nowhere, project / journalFile);
    auto log = std::make_shared<alm::utils::MemoryOutput>();
    alm::utils::LoggerConfig::shutdown();
    alm::utils::LoggerConfig::initialize().addOutput(log);
    reopen();
    projectCall("setProjectName", {{"name", "One"}});
    projectCall("setProjectName", {{"name", "Two"}});
    EXPECT_EQ(
        kindsOf(journal().at("entries")),
        (std::vector<std::string>{"projectOpened", "projectNameChanged", "projectNameChanged"}));
    std::size_t said = 0;
    for (const auto& record : log->records()) {
        said += record.text.find("the journal is kept in memory only") != std::string::npos;
    }
    EXPECT_EQ(said, 1u);
    EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(JournalTest, TheReadCallFiltersByTimeAndKindAndPagesOn) {
    const char* kinds[] = {"analysisFinished", "layoutSaved", "thresholdCrossed"};
    std::string text;
    for (int seq = 1; seq <= 6; ++seq) {
        text +=
            JsonType({{"seq", seq}, {"time", 100 * seq}, {"kind", kinds[(seq - 1) % 3]}}).dump() +
            "\n";
    }
    writeJournal(text);
    reopen();  // seq 7, "projectOpened", now
    const struct {
        JsonType args;
        std::vector<std::uint64_t> seqs;
        JsonType earlier;
    } rows[] = {
        {JsonType::object(), {1, 2, 3, 4, 5, 6, 7}, nullptr},
        {{{"from", 200}, {"to", 500}}, {2, 3, 4}, nullptr},
        {{{"to", 100}}, {}, nullptr},
        {{{"kinds", {"layoutSaved"}}}, {2, 5}, nullptr},
        {{{"kinds", {"layoutSaved", "projectOpened"}}, {"from", 300}}, {5, 7}, nullptr},
        {{{"kinds", JsonType::array()}}, {}, nullptr},
        {{{"kinds", {"nothingOfThatKind"}}}, {}, nullptr},
        {{{"limit", 2}}, {6, 7}, 6},
        {{{"limit", 2}, {"before", 6}}, {4, 5}, 4},
        {{{"limit", 2}, {"before", 2}}, {1}, nullptr},
        {{{"limit", 2}, {"before", 4}, {"from", 200}}, {2, 3}, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.dump());
        const JsonType reply = journal(row.args);
        EXPECT_EQ(seqsOf(reply.at("entries")), row.seqs);
        EXPECT_EQ(reply.at("earlier"), row.earlier);
    }
    for (const JsonType& args : std::vector<JsonType>{{{"kinds", "layoutSaved"}},
                                                      {{"kinds", {1}}},
                                                      {{"limit", 0}},
                                                      {{"limit", 501}},
                                                      {{"from", "yesterday"}},
                                                      {{"before", 0}}}) {
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(errorIdOf([&] { journal(args); }),
                  "alm:project_except:InvalidServiceArgumentValue");
    }
}

TEST_F(JournalTest, AReplyStaysWithinItsSizeAndSaysWhereToGoOn) {
    std::string text;
    const std::string note(4000, 'n');
    for (int seq = 1; seq <= 100; ++seq) {
        text += JsonType({{"seq", seq}, {"time", seq}, {"kind", "layoutSaved"}, {"note", note}})
                    .dump() +
                "\n";
    }
    writeJournal(text);
    reopen();
    const JsonType reply = journal({{"limit", 100}, {"kinds", {"layoutSaved"}}});
    const auto seqs = seqsOf(reply.at("entries"));
    ASSERT_FALSE(seqs.empty());
    EXPECT_LT(seqs.size(), 100u);
    EXPECT_LE(reply.dump().size(), 256u * 1024 + 1024);
    EXPECT_EQ(seqs.back(), 100u) << "the newest first";
    EXPECT_EQ(reply.at("earlier"), seqs.front());
}

// The host judges each change of a result against the configuration's thresholds and tells a
// crossing once. Each row is a metric of an artifact of its own, set value by value; "" marks
// a change that crossed nothing.
TEST_F(JournalTest, ThresholdCrossingsAreJournaledOncePerCrossing) {
    reopen();
    const struct {
        const char* name;
        std::string artifact, metric;
        std::vector<JsonType> values;
        std::vector<std::string> crossings;
    } rows[] = {
        {"below, above, above, below",
         "r0",
         "complexity",
         {10, 25, 30, 15},
         {"", "past", "", "back"}},
        {"equal to the threshold is within",
         "r1",
         "complexity",
         {20, 21, 20, 20.0, 20.5},
         {"", "past", "back", "", "past"}},
        {"a metric bad below its threshold",
         "r2",
         "coverage",
         {90, 79.5, 80, 70},
         {"", "past", "back", "past"}},
        {"a missing value tells nothing",
         "r3",
         "complexity",
         {25, nullptr, 30, "n/a", 10},
         {"past", "", "", "", "back"}},
        {"a first value within", "r4", "complexity", {5}, {""}},
        {"the project's own value is the first", "a", "coverage", {85, 60}, {"", "past"}},
        {"a metric without a threshold", "r5", "blocks", {1, 1000}, {"", ""}},
        {"a threshold that is no number", "r6", "odd", {1, 1000}, {"", ""}},
        {"a side that is neither above nor below", "r7", "weird", {1, 1000}, {"", ""}},
    };
    std::vector<JsonType> crossed;
    const auto results = metric::data::ResultService::get(platform(), true);
    const auto connection =
        results->onAny([&](const ustring& name, const ustring&, JsonType& payload) {
            if (name == u"thresholdCrossed") {
                crossed.push_back(payload);
            }
        });
    std::size_t journaled = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (std::size_t i = 0; i < row.values.size(); ++i) {
            SCOPED_TRACE(row.values[i].dump());
            crossed.clear();
            setMetric(row.artifact, row.metric, row.values[i]);
            ASSERT_LE(crossed.size(), 1u);
            EXPECT_EQ(crossed.empty() ? "" : crossed[0].at("direction").get<std::string>(),
                      row.crossings[i]);
            if (!crossed.empty()) {
                ++journaled;
                EXPECT_EQ(crossed[0].at("value"), row.values[i]);
                EXPECT_EQ(crossed[0].at("metric"), row.metric);
                EXPECT_EQ(crossed[0].at("artifactId"), row.artifact);
            }
        }
    }
    connection.disconnect();
    EXPECT_EQ(journal({{"kinds", {"thresholdCrossed"}}}).at("entries").size(), journaled);

    // A finished run's new result is judged too.
    configure("thresholds", {{"analysisRuns", 1}});
    execution()->serviceCall("runAnalysis", {{"artifactId", "r0"}});
    EXPECT_EQ(journal({{"kinds", {"thresholdCrossed"}}}).at("entries").size(), journaled)
        << "its first value is within";
    execution()->serviceCall("runAnalysis", {{"artifactId", "r0"}});
    const JsonType last = journal({{"kinds", {"thresholdCrossed"}}, {"limit", 1}}).at("entries");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(fieldsOf(last[0]), (JsonType{{"artifactId", "r0"},
                                           {"metric", "analysisRuns"},
                                           {"value", 2},
                                           {"threshold", 1},
                                           {"side", "above"},
                                           {"direction", "past"}}));
}

TEST_F(JournalTest, RunsRecordTheSettingsTheyRanWith) {
    const JsonType oldRun = {{"operationId", "old"},
                             {"artifactId", "a"},
                             {"startedAt", 1},
                             {"durationMillis", 5},
                             {"outcome", "completed"}};
    fs::create_directories(project / "dashboard");
    std::ofstream(project / metric::ExecutionService::historyFile) << oldRun.dump() << "\n";
    reopen();
    const auto configuration = metric::ConfigurationService::get(path);
    const JsonType layout =
        call(configuration, "getEditableLayout", {{"layoutName", "Overview"}, {"locale", "en-US"}});
    call(execution(), "runAnalysis", {{"artifactId", "a"}, {"by", "page"}});
    configure("thresholds", {{"coverage", 75}});
    call(execution(), "runAnalysis", {{"artifactId", "a"}, {"steps", 3}, {"by", "script"}});
    EXPECT_EQ(errorIdOf([&] {
                  call(execution(), "runAnalysis", {{"artifactId", "a"}, {"by", "cron"}});
              }),
              "alm:project_except:InvalidServiceArgumentValue");

    const JsonType runs = call(execution(), "getAnalysisRuns");
    ASSERT_EQ(runs.size(), 3u) << "the refused call is no run";
    EXPECT_EQ(runs[0].at("settings"), nullptr) << "a run recorded before runs kept settings";
    EXPECT_EQ(runs[0].at("operationId"), "old");
    const auto settings = [&](int steps, const JsonType& thresholds, int version, const char* by) {
        return JsonType{{"steps", steps},
                        {"stepMillis", 0},
                        {"thresholds", thresholds},
                        {"configurationVersion", version},
                        {"layoutVersion", layout.at("version")},
                        {"startedBy", by}};
    };
    EXPECT_EQ(runs[1].at("settings"), settings(1,
                                               {{"complexity", {{"value", 20}, {"side", "above"}}},
                                                {"coverage", {{"value", 80}, {"side", "below"}}}},
                                               1, "page"));
    EXPECT_EQ(runs[2].at("settings"),
              settings(3, {{"coverage", {{"value", 75}, {"side", "below"}}}}, 2, "script"));
    EXPECT_EQ(runs[2].at("outcome"), "completed");

    // The change between them is in the journal, between the two runs.
    EXPECT_EQ(
        kindsOf(journal({{"kinds", {"analysisStarted", "configurationChanged"}}}).at("entries")),
        (std::vector<std::string>{"analysisStarted", "configurationChanged", "analysisStarted"}));
    reopen();
    EXPECT_EQ(call(execution(), "getAnalysisRuns"), runs) << "as they were, after a restart";
}

TEST_F(JournalTest, ALayoutSavedOrChangedOnDiskIsJournaledWithWhoSavedIt) {
    reopen();
    const auto configuration = metric::ConfigurationService::get(path);
    JsonType read =
        call(configuration, "getEditableLayout", {{"layoutName", "Overview"}, {"locale", "en-US"}});
    read.at("layout")["Title"] = "Saved";
    const JsonType saved = call(configuration, "saveLayout",
                                {{"layout", read.at("layout")},
                                 {"version", read.at("version")},
                                 {"locale", "en-US"},
                                 {"by", "page"}});
    // Edited on disk, then read again by the host.
    const fs::path own = saved.at("file").get<std::string>();
    std::ifstream in(own);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::ofstream(own) << text << "\n";
    const JsonType again =
        call(configuration, "getEditableLayout", {{"layoutName", "Overview"}, {"locale", "en-US"}});
    ASSERT_NE(again.at("version"), saved.at("version"));

    const JsonType entries = journal({{"kinds", {"layoutSaved"}}}).at("entries");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(fieldsOf(entries[0]), (JsonType{{"layoutName", "Overview"},
                                              {"version", saved.at("version")},
                                              {"file", saved.at("file")},
                                              {"locale", saved.at("locale")},
                                              {"by", "page"}}));
    EXPECT_EQ(
        fieldsOf(entries[1]),
        (JsonType{{"version", again.at("version")}, {"file", saved.at("file")}, {"by", "disk"}}));
}

}  // namespace

// The execution service's run history lives in the project folder: it outlasts the service
// (a restarted host is a new service on the same folder), skips a torn last line, and stays
// within its bound.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "alm/GlobalProjectFactory.hpp"
#include "alm/OperationStatus.hpp"
#include "alm/ProjectServicePlatform.hpp"
#include "fl/i18n/Unicode.hpp"
#include "foundation/core/except/IException.hpp"
#include "metric/ExecutionService.hpp"
#include "support/HostTest.hpp"

using alm::JsonType;

namespace {

class RunHistoryTest : public orlix::testing::HostTest {
  protected:
    // The base set-up runs first and the base tear-down last, so the project folder is created and
    // removed inside the fixture's host lifetime.
    void SetUp() override {
        HostTest::SetUp();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orlix-runs-XXXXXX").string();
        // mkdtemp replaces the six X characters inside the string itself, so project can be
        // assigned only after this call has succeeded.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        project = pattern;
        // The stream is a temporary that closes at the end of the statement, so the project file
        // is complete on disk before a test opens the folder.
        std::ofstream(project / "project.json") << R"({"artifacts": [{"id": "a"}, {"id": "b"}]})";
    }
    void TearDown() override {
        // Projects are closed before their folder is deleted, so no open project is left pointing
        // at removed files.
        alm::GlobalProjectFactory::get()->closeAllProjects();
        std::filesystem::remove_all(project);
        HostTest::TearDown();
    }

    // The project opened afresh, as a restarted host opens it.
    std::shared_ptr<metric::ExecutionService> reopen() {
        const auto factory = alm::GlobalProjectFactory::get();
        // Without this close, the open below could meet a project that is still open, and the
        // tests would read runs from memory instead of from the history file.
        factory->closeAllProjects();
        const auto path = factory->openProject(fl::i18n::utf8_to_ustring(project.string()));
        return metric::ExecutionService::get(alm::ProjectServicePlatform::get(path), true);
    }

    // Runs one quick analysis; answers its operation id.
    static std::string run(const std::shared_ptr<metric::ExecutionService>& execution,
                           const std::string& artifact) {
        // The main id of this operation is what the history stores as operationId, which lets
        // tests match a recorded run to the call that made it. One step of zero milliseconds keeps
        // the many runs of the bound test quick.
        auto operation = alm::createOperationForService(execution, 0, true);
        execution->serviceCall(
            "runAnalysis", {{"artifactId", artifact}, {"steps", 1}, {"stepMillis", 0}}, operation);
        return boost::uuids::to_string(operation->getMainId());
    }

    static std::vector<std::string> operationIds(const JsonType& runs) {
        std::vector<std::string> ids;
        for (const auto& run : runs) {
            ids.push_back(run.at("operationId"));
        }
        return ids;
    }

    // With no arguments given, an empty object is sent, which sets no range and so asks for the
    // whole kept history.
    static JsonType runs(const std::shared_ptr<metric::ExecutionService>& execution,
                         const JsonType& args = JsonType::object()) {
        return execution->serviceCall("getAnalysisRuns", args).at("result");
    }

    // Reads the file directly, past the service. A last line without a newline still counts as a
    // line, and a file that can't be opened gives an empty list.
    std::vector<std::string> fileLines() const {
        std::ifstream file(project / metric::ExecutionService::historyFile);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Replaces the whole file. The parent folder is created first, since an output stream doesn't
    // create folders and the service may not have run yet. Text goes out in binary mode, so a torn
    // ending stays exactly as given.
    void writeHistory(const std::string& text) const {
        std::filesystem::create_directories(
            (project / metric::ExecutionService::historyFile).parent_path());
        std::ofstream(project / metric::ExecutionService::historyFile, std::ios::binary) << text;
    }

    std::filesystem::path project;
};

// Uses the wall clock, since startedAt is compared as milliseconds since the epoch; a steady clock
// has no such fixed origin.
std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(RunHistoryTest, RunsRecordedBeforeARestartAreThereAfterIt) {
    auto execution = reopen();
    const std::vector<std::string> ids = {run(execution, "a"), run(execution, "b")};
    // Taken before the reopen, so the comparison below covers whole records, including times the
    // test can't predict.
    const JsonType before = runs(execution);

    execution = reopen();
    const JsonType after = runs(execution);
    EXPECT_EQ(after, before) << "the same runs, outcome, times and all";
    EXPECT_EQ(operationIds(after), ids);
    EXPECT_EQ(after[1].at("artifactId"), "b");
    EXPECT_EQ(after[1].at("outcome"), "completed");
    // Reopening must neither write the loaded runs again nor drop them: two runs, two lines.
    EXPECT_EQ(fileLines().size(), 2u);
}

TEST_F(RunHistoryTest, ATornLastLineIsSkippedAndTheNextRunStartsOnAFreshLine) {
    const JsonType kept = {{"operationId", "kept"},
                           {"artifactId", "a"},
                           {"startedAt", 1},
                           {"durationMillis", 5},
                           {"outcome", "completed"}};
    // A line that is not an object, and the host killed in the middle of the last line.
    writeHistory(kept.dump() + "\n[1, 2]\n" + R"({"operationId": "torn", "artifa)");

    auto execution = reopen();
    EXPECT_EQ(operationIds(runs(execution)), std::vector<std::string>{"kept"});
    const std::string next = run(execution, "a");
    const auto lines = fileLines();
    // The four lines are the kept run, the array, the torn text and the new run. Had the new run
    // been appended straight after the torn text, there would be three, and the new run would be
    // unreadable as well.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], R"({"operationId": "torn", "artifa)") << "the torn line ended as it was";
    EXPECT_EQ(JsonType::parse(lines[3]).at("operationId"), next);

    // A second reopen shows that the bad lines left in the middle of the file don't hide the good
    // run written after them.
    execution = reopen();
    EXPECT_EQ(operationIds(runs(execution)), (std::vector<std::string>{"kept", next}));
}

TEST_F(RunHistoryTest, TheHistoryStaysWithinItsBound) {
    constexpr std::size_t kept = metric::ExecutionService::keptRuns;
    auto execution = reopen();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 2 * kept; ++i) {
        ids.push_back(run(execution, "a"));
    }
    // Memory and file have different limits: the service answers at most kept runs, while the file
    // grows to 2 * kept lines before it is rewritten. This spares a rewrite on each run past the
    // bound.
    EXPECT_EQ(fileLines().size(), 2 * kept) << "the file may hold up to twice the bound";
    ids.push_back(run(execution, "b"));
    EXPECT_EQ(fileLines().size(), kept) << "the run past it rewrote the file with the newest";
    // After 2 * kept + 1 runs, the newest kept ids are those from index kept + 1 onward, ending
    // with the run of artifact b.
    const std::vector<std::string> newest(ids.end() - kept, ids.end());
    EXPECT_EQ(operationIds(runs(execution)), newest);

    execution = reopen();
    EXPECT_EQ(operationIds(runs(execution)), newest);
    const std::string last = run(execution, "a");
    EXPECT_EQ(fileLines().size(), kept + 1) << "appends go on after a compaction";
    EXPECT_EQ(runs(execution).back().at("operationId"), last);
    // The file now holds kept + 1 lines, yet the answer drops the oldest one and stays at the
    // bound.
    EXPECT_EQ(runs(execution).size(), kept);
}

TEST_F(RunHistoryTest, ARangeAnswersTheRunsStartedWithinIt) {
    const std::int64_t now = nowMillis();
    const std::int64_t hour = 3600 * 1000;
    std::string text;
    // Ages are subtracted from now and listed oldest first, the order in which a real history is
    // appended. Each lies far from the hour, day and week limits, so the time the test itself
    // takes can't move a run across one.
    for (const auto& [id, age] :
         std::vector<std::pair<std::string, std::int64_t>>{{"tenDays", 240 * hour},
                                                           {"twoDays", 48 * hour},
                                                           {"twoHours", 2 * hour},
                                                           {"now", 60 * 1000}}) {
        text += JsonType({{"operationId", id},
                          {"artifactId", "a"},
                          {"startedAt", now - age},
                          {"durationMillis", 1},
                          {"outcome", "completed"}})
                    .dump() +
                "\n";
    }
    writeHistory(text);
    const auto execution = reopen();
    // Each wider range adds one older run: two hours is outside the hour but inside the day, 48
    // hours is outside the day but inside the week, and ten days appears only under "all" or with
    // no range.
    const struct {
        JsonType args;
        std::vector<std::string> ids;
    } rows[] = {
        {{{"range", "hour"}}, {"now"}},
        {{{"range", "day"}}, {"twoHours", "now"}},
        {{{"range", "week"}}, {"twoDays", "twoHours", "now"}},
        {{{"range", "all"}}, {"tenDays", "twoDays", "twoHours", "now"}},
        {JsonType::object(), {"tenDays", "twoDays", "twoHours", "now"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.dump());
        EXPECT_EQ(operationIds(runs(execution, row.args)), row.ids);
    }
    // An unknown range is refused with a user-facing exception rather than treated as "all".
    EXPECT_THROW(runs(execution, {{"range", "month"}}), foundation::core::except::IUserException);
}

TEST_F(RunHistoryTest, AHistoryThatCannotBeWrittenKeepsItsRunsInMemory) {
    // A folder where the file should be: no one, root included, can append to it.
    std::filesystem::create_directories(project / metric::ExecutionService::historyFile);
    auto execution = reopen();
    const std::vector<std::string> ids = {run(execution, "a"), run(execution, "b")};
    EXPECT_EQ(operationIds(runs(execution)), ids);
    // The failed writes must leave the obstacle in place: the service may not remove the folder to
    // make room for its file.
    EXPECT_TRUE(std::filesystem::is_directory(project / metric::ExecutionService::historyFile));
}

}  // namespace

// The execution service's run history lives in the project folder: it outlasts the service
// (a restarted host is a new service on the same folder), skips a torn last line, and stays
// within its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <vector>

#include "alm/GlobalProjectFactory.hpp"
#include "alm/OperationStatus.hpp"
#include "alm/ProjectServicePlatform.hpp"
#include "alm/utils/LogOutputs.hpp"
#include "alm/utils/LoggerConfig.hpp"
#include "fl/i18n/Unicode.hpp"
#include "foundation/core/except/IException.hpp"
#include "metric/ExecutionService.hpp"
#include "support/FileModes.hpp"
#include "support/HostTest.hpp"

using alm::JsonType;

namespace {

class RunHistoryTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orlix-runs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        project = pattern;
        std::ofstream(project / "project.json") << R"({"artifacts": [{"id": "a"}, {"id": "b"}]})";
    }
    void TearDown() override {
        alm::GlobalProjectFactory::get()->closeAllProjects();
        alm::utils::LoggerConfig::shutdown();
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

    // The texts of the host's log records from now on.
    std::shared_ptr<alm::utils::MemoryOutput> captureLog() {
        auto output = std::make_shared<alm::utils::MemoryOutput>();
        alm::utils::LoggerConfig::shutdown();
        alm::utils::LoggerConfig::initialize().addOutput(output);
        return output;
    }

    std::filesystem::path historyPath() const {
        return project / metric::ExecutionService::historyFile;
    }

    std::filesystem::path project;
};

std::string storedRun(const std::string& id, const std::string& note = "") {
    return JsonType({{"operationId", id},
                     {"artifactId", "a"},
                     {"startedAt", 1},
                     {"durationMillis", 5},
                     {"outcome", "completed"},
                     {"note", note}})
        .dump();
}

bool logged(const alm::utils::MemoryOutput& log, const std::string& part) {
    for (const auto& record : log.records()) {
        if (record.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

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

TEST_F(RunHistoryTest, AHistoryLargerThanAnyFileReadWholeKeepsItsNewestRunsThroughCompactions) {
    constexpr std::size_t kept = metric::ExecutionService::keptRuns;
    constexpr std::size_t oldRuns = 1200;  // fewer lines than the file may hold: no compaction
    const std::string note(15000, 'n');
    std::string text;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < oldRuns; ++i) {
        ids.push_back("old-" + std::to_string(i));
        text += storedRun(ids.back(), note) + "\n";
    }
    writeHistory(text);
    ASSERT_GT(std::filesystem::file_size(historyPath()), std::uintmax_t{17} << 20);

    auto execution = reopen();
    EXPECT_EQ(operationIds(runs(execution)), std::vector<std::string>(ids.end() - kept, ids.end()));
    EXPECT_EQ(fileLines().size(), oldRuns) << "read, not replaced";

    // The run that passes twice the bound compacts the file to the newest, old ones first.
    const std::size_t firstCompaction = 2 * kept - oldRuns + 1;
    for (std::size_t i = 0; i < 2000; ++i) {
        ids.push_back(run(execution, "a"));
        if (i + 1 == firstCompaction) {
            const auto lines = fileLines();
            ASSERT_EQ(lines.size(), kept);
            EXPECT_EQ(JsonType::parse(lines.front()).at("operationId"),
                      "old-" + std::to_string(oldRuns + firstCompaction - kept));
            EXPECT_EQ(JsonType::parse(lines.front()).at("note"), note);
        }
    }
    const std::vector<std::string> newest(ids.end() - kept, ids.end());
    EXPECT_EQ(operationIds(runs(execution)), newest);
    execution = reopen();
    EXPECT_EQ(operationIds(runs(execution)), newest) << "the file holds what was served";
}

TEST_F(RunHistoryTest, ALineThatIsNoRunIsSkippedWithALogLineNamingIt) {
    const auto log = captureLog();
    writeHistory(storedRun("first") + "\n" + storedRun("long", std::string(2 << 20, 'x')) +
                 "\n[1, 2]\n" + storedRun("last") + "\n");
    auto execution = reopen();
    EXPECT_EQ(operationIds(runs(execution)), (std::vector<std::string>{"first", "last"}));
    const std::string file = historyPath().string();
    EXPECT_TRUE(logged(*log, file + ": line 2 skipped: longer than 1048576 bytes"));
    EXPECT_TRUE(logged(*log, file + ": line 3 skipped: not a JSON object"));
    EXPECT_FALSE(logged(*log, ": line 1 ")) << "only the lines skipped";
}

TEST_F(RunHistoryTest, AHistoryThatCannotBeReadIsLeftAsItIs) {
    const auto log = captureLog();
    std::filesystem::create_directories(historyPath().parent_path());
    ASSERT_EQ(::mkfifo(historyPath().c_str(), 0600), 0);
    // A reader of our own: a run written into the FIFO would show here instead of blocking.
    const int reader = ::open(historyPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    auto execution = reopen();
    EXPECT_TRUE(logged(*log, historyPath().string() + " cannot be read (not a regular file)"));
    const std::vector<std::string> ids = {run(execution, "a"), run(execution, "b")};
    EXPECT_EQ(operationIds(runs(execution)), ids) << "kept in memory";
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing written into it";
    ::close(reader);
    EXPECT_TRUE(std::filesystem::is_fifo(historyPath()));
}

// The history holds what was run in the project: created private, and a compaction, which
// replaces the file, keeps the mode the user gave it.
TEST_F(RunHistoryTest, TheHistoryIsCreatedPrivateAndACompactionKeepsItsMode) {
    constexpr std::size_t kept = metric::ExecutionService::keptRuns;
    std::string full;
    for (std::size_t i = 0; i < 2 * kept; ++i) {
        full += storedRun("old-" + std::to_string(i)) + "\n";
    }
    for (const mode_t mask : {mode_t(022), mode_t(077)}) {
        SCOPED_TRACE("umask 0" + std::to_string(mask / 8) + std::to_string(mask % 8));
        const orlix::testing::ScopedUmask umask(mask);
        std::filesystem::remove_all(project / "dashboard");
        auto execution = reopen();
        run(execution, "a");
        EXPECT_EQ(orlix::testing::modeOf(historyPath()), 0600u) << "new: private";

        writeHistory(full);
        std::filesystem::permissions(historyPath(), std::filesystem::perms(0640));
        execution = reopen();
        run(execution, "a");
        ASSERT_EQ(fileLines().size(), kept) << "the run past twice the bound compacted the file";
        EXPECT_EQ(orlix::testing::modeOf(historyPath()), 0640u) << "replaced: its own mode";
    }
}

// A link on the way to the history (or in its place) is not written through: the runs are
// kept in memory, as for a read-only project, and the link's target is left as it was.
TEST_F(RunHistoryTest, AHistoryBehindASymbolicLinkIsNotWrittenThrough) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orlix-runs-target-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path outside = pattern;
    const auto dashboard = project / "dashboard";
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::filesystem::path refused;
    } rows[] = {
        {"the dashboard folder links out",
         [&] { std::filesystem::create_directory_symlink(outside, dashboard); }, dashboard},
        {"the file links out",
         [&] {
             std::filesystem::create_directories(dashboard);
             std::filesystem::create_symlink(outside / "runs.jsonl", historyPath());
         },
         historyPath()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dashboard);
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(outside);
        std::ofstream(outside / "runs.jsonl") << storedRun("outside") << "\n";
        row.prepare();
        const auto log = captureLog();
        auto execution = reopen();
        std::vector<std::string> ids = operationIds(runs(execution));
        ids.push_back(run(execution, "a"));
        ids.push_back(run(execution, "b"));
        EXPECT_EQ(operationIds(runs(execution)), ids) << "kept in memory";
        EXPECT_TRUE(logged(*log,
                           "the run history is kept in memory only: The service call "
                           "argument 'project folder' is not valid: " +
                               row.refused.string() + " is a symbolic link"));
        std::ifstream file(outside / "runs.jsonl");
        std::string text((std::istreambuf_iterator<char>(file)), {});
        EXPECT_EQ(text, storedRun("outside") + "\n") << "the link's target as it was";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside),
                                std::filesystem::directory_iterator()),
                  1)
            << "nothing beside it";
    }
    std::filesystem::remove_all(outside);
}

}  // namespace

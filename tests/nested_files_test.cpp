// Files that a user edits by hand, or receives with a shared project, are read with the nesting
// bound of pages' messages: past it a run history line, a layout file or a project.json is
// refused with its usual error (a log line naming the file and line for the history), and the
// host goes on serving. A file nested to the bound is read as any other.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "UiConfiguration.hpp"
#include "UiService.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "alm/JsonType.hpp"
#include "alm/ProjectServicePlatform.hpp"
#include "fl/i18n/Unicode.hpp"
#include "metric/ExecutionService.hpp"
#include "support/HostTest.hpp"
#include "support/TestFrontEnd.hpp"
#include "support/UiServiceTestKit.hpp"

using alm::JsonType;

namespace {

namespace fs = std::filesystem;

// An array `levels` deep: "[[…]]".
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string runLine(const std::string& id, const std::string& extra = "") {
    return R"({"operationId":")" + id + R"(","artifactId":"a","startedAt":1,)" + extra +
           R"("durationMillis":1,"outcome":"completed"})";
}

class NestedFilesTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        logs = std::make_unique<orlix::testing::LogCapture>();
        frontEnd = std::make_unique<orlix::testing::TestFrontEnd>("s1");
        service = orlix::testing::makeUiService("s1");
        std::random_device random;
        root = fs::temp_directory_path() /
               ("nested-files-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(root);
    }
    void TearDown() override {
        alm::GlobalProjectFactory::get()->closeAllProjects();
        service.reset();
        frontEnd.reset();
        logs.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
        HostTest::TearDown();
    }

  public:
    // What opening `folder` says, or "" when it opens.
    static std::string openOutcome(const fs::path& folder) {
        try {
            alm::GlobalProjectFactory::get()->openProject(
                fl::i18n::utf8_to_ustring(folder.string()));
            return "";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // A history whose second line is `depth` deep: "" when all three runs are served, else
    // the log line that names the line skipped (with the other two runs served).
    std::string historyOutcome(const std::string& name, std::size_t depth) {
        const fs::path folder = root / name;
        writeFile(folder / "project.json", R"({"artifacts": [{"id": "a"}]})");
        const fs::path history = folder / metric::ExecutionService::historyFile;
        writeFile(history, runLine("before") + "\n" +
                               runLine("deep", R"("args":)" + nested(depth - 1) + ",") + "\n" +
                               runLine("after") + "\n");
        logs->clear();
        const auto path = alm::GlobalProjectFactory::get()->openProject(
            fl::i18n::utf8_to_ustring(folder.string()));
        const JsonType runs =
            metric::ExecutionService::get(alm::ProjectServicePlatform::get(path), true)
                ->serviceCall("getAnalysisRuns", JsonType::object())
                .at("result");
        std::vector<std::string> ids;
        for (const auto& run : runs) {
            ids.push_back(run.at("operationId"));
        }
        if (ids == std::vector<std::string>{"before", "deep", "after"}) {
            return "";
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"before", "after"}));
        for (const auto& record : logs->records("metric")) {
            if (record.text.find(history.string() + ": line 2 ") != std::string::npos) {
                return record.text;
            }
        }
        return "no log line names the file and line";
    }

    // getLayout of a layout whose card's "args" make the file `depth` deep: "" when answered
    // with the layout, else the error it answers.
    std::string layoutOutcome(const std::string& name, std::size_t depth) {
        // {"entries":[{"content":{"Layouts":[{"content":{"Widgets":[{"args": nine levels in.
        const fs::path file = root / (name + ".json");
        writeFile(file, R"({"entries":[{"content":{"Layouts":[{"content":{"Name":"A","Widgets":)"
                        R"([{"args":)" +
                            nested(depth - 9) + "}]}}]}}]}");
        const std::string project = "/nested-files/" + name;
        dashboard::UiConfiguration::getShared()->setLayoutConfigFile(
            fl::i18n::utf8_to_ustring(project), fl::i18n::utf8_to_ustring(file.string()));
        const auto id =
            frontEnd->request("UiConfiguration", "getLayout",
                              {{"projectPath", project}, {"layoutName", "A"}, {"locale", ""}});
        const auto reply = frontEnd->waitForReply(id);
        if (!reply) {
            return "no reply";
        }
        if (reply->error.empty()) {
            EXPECT_NE(reply->payload.find(R"(\"Name\":\"A\")"), std::string::npos);
            return "";
        }
        return reply->error;
    }

    // A project whose project.json is `depth` deep: "" when it opens, else what it says.
    std::string projectOutcome(const std::string& name, std::size_t depth) {
        const fs::path folder = root / name;
        writeFile(folder / "project.json",
                  R"({"name": "p", "configuration": {"deep": )" + nested(depth - 2) + "}}");
        return openOutcome(folder);
    }

    // The host still answers a page: the store reads a sound file on a worker and replies.
    bool hostAnswers() {
        const fs::path file = root / "sound.json";
        writeFile(file, R"({"entries":[{"content":{"Layouts":[{"content":{"Name":"S"}}]}}]})");
        dashboard::UiConfiguration::getShared()->setLayoutConfigFile(
            u"/nested-files/sound", fl::i18n::utf8_to_ustring(file.string()));
        const auto id = frontEnd->request("UiConfiguration", "getLayoutNames",
                                          {{"projectPath", "/nested-files/sound"}});
        const auto reply = frontEnd->waitForReply(id);
        return reply && reply->payload == R"({"result":["S"]})";
    }

  protected:
    std::unique_ptr<orlix::testing::LogCapture> logs;
    std::unique_ptr<orlix::testing::TestFrontEnd> frontEnd;
    std::shared_ptr<dashboard::UiService> service;
    fs::path root;
};

TEST_F(NestedFilesTest, PastTheBoundAFileIsRefusedAndTheHostGoesOn) {
    using Reader = std::string (NestedFilesTest::*)(const std::string&, std::size_t);
    constexpr std::size_t bound = alm::kMaxJsonNesting;
    const struct {
        const char* name;
        Reader read;
        std::size_t depth;
        const char* says;  // part of the refusal; null: read
    } rows[] = {
        {"history-at-bound", &NestedFilesTest::historyOutcome, bound, nullptr},
        {"history-past-bound", &NestedFilesTest::historyOutcome, bound + 1,
         "skipped: [json.exception.parse_error.101] parse error at line 1, column"},
        {"history-100000", &NestedFilesTest::historyOutcome, 100000, "nesting deeper than 512"},
        {"layout-at-bound", &NestedFilesTest::layoutOutcome, bound, nullptr},
        {"layout-past-bound", &NestedFilesTest::layoutOutcome, bound + 1,
         "nesting deeper than 512 levels"},
        {"layout-100000", &NestedFilesTest::layoutOutcome, 100000, "parse_error.101"},
        {"project-at-bound", &NestedFilesTest::projectOutcome, bound, nullptr},
        {"project-past-bound", &NestedFilesTest::projectOutcome, bound + 1,
         "/project-past-bound/project.json is not JSON: "},
        {"project-100000", &NestedFilesTest::projectOutcome, 100000,
         "nesting deeper than 512 levels"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string outcome = (this->*row.read)(row.name, row.depth);
        if (row.says == nullptr) {
            EXPECT_EQ(outcome, "");
        } else {
            EXPECT_NE(outcome.find(row.says), std::string::npos) << outcome;
            EXPECT_NE(outcome.find("nesting deeper than 512 levels"), std::string::npos) << outcome;
        }
        EXPECT_TRUE(hostAnswers());
    }
}

}  // namespace

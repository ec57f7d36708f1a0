// `orlix share` as a process: the link it prints, what list shows (never a token), revoke,
// bad input, the full token's rotation and where it is refused, and two processes creating
// grants at once.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "ProgramDocs.hpp"
#include "ScratchFolder.hpp"
#include "ShareCommandLine.hpp"

namespace orlix::program {
namespace {

struct Result {
    int exitCode = -1;
    std::string output;  // standard output and error
};

class ShareTest : public ::testing::Test {
  protected:
    // Runs `shell` (a command line in which $ORLIX names the program) with this test's own
    // config and runtime folders, so that no grant or server of the machine's user takes part.
    Result run(const std::string& shell, const std::string& environment = "") {
        const std::string line = "XDG_CONFIG_HOME=" + (scratch_ / "config").string() +
                                 " XDG_RUNTIME_DIR=" + (scratch_ / "runtime").string() +
                                 " ORLIX=" + ORLIX_PROGRAM + " " + environment + " sh -c '" +
                                 shell + "' 2>&1";
        Result result;
        FILE* pipe = popen(line.c_str(), "r");
        char buffer[4096];
        while (const auto count = fread(buffer, 1, sizeof buffer, pipe)) {
            result.output.append(buffer, count);
        }
        const int status = pclose(pipe);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    std::filesystem::path grantsFile() const {
        return scratch_ / "config" / "orlix" / "grants.toml";
    }

    test::ScratchFolder scratch_;
};

const std::regex kToken(R"(token: ([0-9a-f]{8})\.([0-9a-f]{32}))");

TEST_F(ShareTest, CreateListAndRevokeAViewGrant) {
    const auto created =
        run("$ORLIX share create --layout Quality --layout Overview --expires 2h --label \"team "
            "screen\"");
    ASSERT_EQ(created.exitCode, 0) << created.output;
    std::smatch token;
    ASSERT_TRUE(std::regex_search(created.output, token, kToken)) << created.output;
    const std::string id = token[1];
    EXPECT_NE(created.output.find("orlix share revoke " + id), std::string::npos);
    EXPECT_EQ(test::readText(grantsFile()).find(token[2].str()), std::string::npos);

    const auto listed = run("$ORLIX share list");
    EXPECT_EQ(listed.exitCode, 0);
    for (const std::string& shown :
         {id, std::string("team screen"), std::string("Quality, Overview"),
          std::string("last used: never")}) {
        EXPECT_NE(listed.output.find(shown), std::string::npos) << listed.output;
    }
    EXPECT_EQ(listed.output.find(token[2].str()), std::string::npos) << "list showed the token";

    EXPECT_EQ(run("$ORLIX share revoke " + id).exitCode, 0);
    EXPECT_NE(run("$ORLIX share list").output.find("revoked"), std::string::npos);
    const auto again = run("$ORLIX share revoke " + id);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_NE(again.output.find("already"), std::string::npos);
    const auto unknown = run("$ORLIX share revoke 00000000");
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.output.find("no view grant 00000000"), std::string::npos);
}

TEST_F(ShareTest, TheLinkOfARunningServerCarriesTheViewToken) {
    std::filesystem::create_directories(scratch_ / "runtime");
    std::filesystem::permissions(scratch_ / "runtime", std::filesystem::perms::owner_all);
    const auto result = run(
        "$ORLIX serve --port 0 --no-browser --token full-token-0123456789 >/dev/null 2>&1 & "
        "pid=$!; for i in $(seq 300); do $ORLIX list | grep -q token= && break; sleep 0.1; done; "
        "$ORLIX share create --label screen; kill $pid; wait $pid");
    const std::regex link(
        R"(view: http://127\.0\.0\.1:\d+/\?session=[0-9a-f]+&token=([0-9a-f]{8})\.[0-9a-f]{32}\n)");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(result.output, found, link)) << result.output;
    EXPECT_NE(result.output.find("view grant " + found[1].str() + " (screen)"), std::string::npos);
    EXPECT_EQ(result.output.find("full-token-0123456789"), std::string::npos) << result.output;
}

TEST_F(ShareTest, BadInputIsAUsageErrorAndWritesNothing) {
    const std::pair<std::string, std::string> cases[] = {
        {"$ORLIX share create --expires 5x", "unit 'x'"},
        {"$ORLIX share create --expires 0s", "zero"},
        {"$ORLIX share create --layout \"\"", "not empty"},
        {"$ORLIX share create --label \"$(printf \"a\\033b\")\"", "control characters"},
        {"$ORLIX share", "subcommand is required"},
        {"$ORLIX share revoke", "id"},
    };
    for (const auto& [command, message] : cases) {
        SCOPED_TRACE(command);
        const auto result = run(command);
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_NE(result.output.find(message), std::string::npos) << result.output;
    }
    EXPECT_FALSE(std::filesystem::exists(grantsFile()));
}

TEST_F(ShareTest, TwoProcessesCreatingAtOnceLoseNeitherGrant) {
    const auto result =
        run("for p in 1 2; do (for i in 1 2 3 4 5 6 7 8; do $ORLIX share create >/dev/null || "
            "echo failed; done) & done; wait");
    EXPECT_EQ(result.output.find("failed"), std::string::npos) << result.output;
    const auto listed = run("$ORLIX share list").output;
    const std::regex grant(R"((^|\n)[0-9a-f]{8}  )");
    EXPECT_EQ(std::distance(std::sregex_iterator(listed.begin(), listed.end(), grant),
                            std::sregex_iterator()),
              16)
        << listed;
}

TEST_F(ShareTest, TheFullTokenIsRotatedInItsFileOnly) {
    const auto file = scratch_ / "token";
    { std::ofstream(file) << "the-old-token-0123456789\n"; }
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto rotated = run("$ORLIX share rotate-full", "ORLIX_TOKEN_FILE=" + file.string());
    EXPECT_EQ(rotated.exitCode, 0) << rotated.output;
    const auto token = test::readText(file);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}\n"))) << token;

    const auto fromText =
        run("$ORLIX share rotate-full",
            "ORLIX_TOKEN=given-as-text-0123456789 ORLIX_TOKEN_FILE=" + file.string());
    EXPECT_EQ(fromText.exitCode, 1);
    EXPECT_NE(fromText.output.find("ORLIX_TOKEN"), std::string::npos) << fromText.output;
    EXPECT_EQ(test::readText(file), token) << "the file changed all the same";
    const auto none = run("$ORLIX share rotate-full");
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.output.find("no file"), std::string::npos) << none.output;
    // The command line's --token-file wins over ORLIX_TOKEN, as it does for serve.
    EXPECT_EQ(run("$ORLIX share rotate-full --token-file " + file.string(),
                  "ORLIX_TOKEN=given-as-text-0123456789")
                  .exitCode,
              0);
    EXPECT_NE(test::readText(file), token);
}

TEST_F(ShareTest, TheCompletionAndTheManualNameEveryShareCommandAndOption) {
    CLI::App program{"", "orlix"};
    describeShare(program);
    const auto completion = bashCompletion(program);
    const auto manual = manPage(program);
    for (const std::string word : {"create", "list", "revoke", "rotate-full", "--layout",
                                   "--expires", "--label", "--token-file", "--config"}) {
        SCOPED_TRACE(word);
        EXPECT_NE(completion.find(word), std::string::npos);
        EXPECT_NE(manual.find(std::regex_replace(word, std::regex("-"), "\\-")), std::string::npos);
    }
    // The program's own help and manual name the command.
    EXPECT_NE(run("$ORLIX --help").output.find("share"), std::string::npos);
    EXPECT_NE(run("$ORLIX --man-page").output.find(".SS share create"), std::string::npos);
}

}  // namespace
}  // namespace orlix::program

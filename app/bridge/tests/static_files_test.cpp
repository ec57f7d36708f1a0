// Static files of the front-end folder: what is served, with which type, and that nothing
// outside the folder can be reached.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "WsTestClient.hpp"
#include "bridge/BayeuxServer.hpp"
#include "bridge/transport/StaticFiles.hpp"
#include "support/HostTest.hpp"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class StaticFilesTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base_ = fs::temp_directory_path() /
                ("orlix-static-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(base_);
        root_ = base_ / "web";
        writeFile(root_ / "index.html", "<p>home</p>");
        writeFile(root_ / "js" / "app.js", "let x = 1;");
        writeFile(root_ / "css" / "site.CSS", "p{}");
        writeFile(root_ / "sub" / "index.html", "<p>sub</p>");
        writeFile(root_ / "blob.bin", "bin");
        writeFile(base_ / "secret.txt", "secret");
        fs::create_symlink(base_ / "secret.txt", root_ / "link.txt");
        fs::create_directory_symlink(base_, root_ / "up");
        fs::create_symlink(root_ / "js" / "app.js", root_ / "inside.js");
    }
    void TearDown() override {
        fs::remove_all(base_);
        HostTest::TearDown();
    }

    fs::path base_;
    fs::path root_;
};

TEST_F(StaticFilesTest, ServesFilesInsideTheFolderOnly) {
    orlix::bridge::BayeuxServerOptions options;
    options.token = "t";
    options.staticRoot = root_;
    orlix::bridge::BayeuxServer server(options);
    const auto port = server.start();

    struct Row {
        std::string target;
        int status;
        const char* type;
        const char* body;
    };
    const Row rows[] = {
        {"/", 200, "text/html; charset=utf-8", "<p>home</p>"},
        {"/index.html?v=2", 200, "text/html; charset=utf-8", "<p>home</p>"},
        {"/js/app.js", 200, "text/javascript; charset=utf-8", "let x = 1;"},
        {"/js/%61pp.js", 200, "text/javascript; charset=utf-8", "let x = 1;"},
        {"/css/site.CSS", 200, "text/css; charset=utf-8", "p{}"},
        {"/sub/", 200, "text/html; charset=utf-8", "<p>sub</p>"},
        {"/blob.bin", 200, "application/octet-stream", "bin"},
        {"/inside.js", 200, "text/javascript; charset=utf-8", "let x = 1;"},
        {"/missing.html", 404, nullptr, nullptr},
        {"/../secret.txt", 404, nullptr, nullptr},
        {"/js/../../secret.txt", 404, nullptr, nullptr},
        {"/%2e%2e/secret.txt", 404, nullptr, nullptr},
        {"/%2E%2E%2Fsecret.txt", 404, nullptr, nullptr},
        {"/..%5csecret.txt", 404, nullptr, nullptr},
        {"/index.html%00.js", 404, nullptr, nullptr},
        {"/%zz", 404, nullptr, nullptr},
        {"/link.txt", 404, nullptr, nullptr},
        {"/up/secret.txt", 404, nullptr, nullptr},
        {"/cometd", 404, nullptr, nullptr},
        // A file named as a folder.
        {"/index.html/", 404, nullptr, nullptr},
        {"/index.html/.", 404, nullptr, nullptr},
        {"/index.html/./", 404, nullptr, nullptr},
        {"/js/app.js/", 404, nullptr, nullptr},
        {"/js/app.js%2f", 404, nullptr, nullptr},
        {"/index.html/x", 404, nullptr, nullptr},
        {"/sub/.", 200, "text/html; charset=utf-8", "<p>sub</p>"},
        // Ways out of the folder.
        {"/..", 404, nullptr, nullptr},
        {"/js/..", 404, nullptr, nullptr},
        {"/%2e%2e", 404, nullptr, nullptr},
        {"/.%2e/secret.txt", 404, nullptr, nullptr},
        {"/%2e./secret.txt", 404, nullptr, nullptr},
        {"/..%2fsecret.txt", 404, nullptr, nullptr},
        {"/js/..%2f..%2fsecret.txt", 404, nullptr, nullptr},
        {"/js%2f..%2f..%2fsecret.txt", 404, nullptr, nullptr},
        {"/%2e%2e%2f%2e%2e%2fsecret.txt", 404, nullptr, nullptr},
        {"/./../secret.txt", 404, nullptr, nullptr},
        {"/js/./../../secret.txt", 404, nullptr, nullptr},
        {"/../../../../../../../../secret.txt", 404, nullptr, nullptr},
        {"/..//secret.txt", 404, nullptr, nullptr},
        {"/js/../../../secret.txt", 404, nullptr, nullptr},
        {"/%252e%252e/secret.txt", 404, nullptr, nullptr},
        {"/..%252fsecret.txt", 404, nullptr, nullptr},
        {"/..%5c..%5csecret.txt", 404, nullptr, nullptr},
        {"/%5c..%5csecret.txt", 404, nullptr, nullptr},
        {"/..\\secret.txt", 404, nullptr, nullptr},
        {"/..%00/secret.txt", 404, nullptr, nullptr},
        {"/%00", 404, nullptr, nullptr},
        {"/..;/secret.txt", 404, nullptr, nullptr},
        {"/%c0%ae%c0%ae/secret.txt", 404, nullptr, nullptr},
        {"/..%c0%afsecret.txt", 404, nullptr, nullptr},
        {"/..%ef%bc%8fsecret.txt", 404, nullptr, nullptr},
        {"/%e2%80%a5/secret.txt", 404, nullptr, nullptr},
        {"//secret.txt", 404, nullptr, nullptr},
        {"/%2fsecret.txt", 404, nullptr, nullptr},
        {base_.string() + "/secret.txt", 404, nullptr, nullptr},
        {"/%2f" + base_.string().substr(1) + "/secret.txt", 404, nullptr, nullptr},
        {"/up", 404, nullptr, nullptr},
        {"/up/", 404, nullptr, nullptr},
        {"/%", 404, nullptr, nullptr},
        {"/%2", 404, nullptr, nullptr},
        {"secret.txt", 404, nullptr, nullptr},
        {"*", 404, nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        const auto result = orlix::testing::httpRequest(port, row.target);
        EXPECT_EQ(result.status, row.status);
        if (row.type) {
            EXPECT_EQ(result.contentType, row.type);
            EXPECT_EQ(result.body, row.body);
        }
        EXPECT_EQ(result.body.find("secret"), std::string::npos);
    }
    EXPECT_EQ(orlix::testing::httpRequest(port, "/", std::nullopt, "POST").status, 405);
    const auto head = orlix::testing::httpRequest(port, "/js/app.js", std::nullopt, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

TEST(StaticFilesWithoutFolderTest, ServesNothing) {
    const orlix::bridge::StaticFiles files{fs::path()};
    EXPECT_FALSE(files.resolve("/"));
    const orlix::bridge::StaticFiles missing{fs::path("/nonexistent-folder-for-orlix-test")};
    EXPECT_FALSE(missing.resolve("/index.html"));
}

}  // namespace

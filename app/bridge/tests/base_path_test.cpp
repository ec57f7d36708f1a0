// A server under a path prefix, as a reverse proxy that keeps its sub-path passes requests on:
// which prefixes are taken, and what is served inside the prefix, at its bare name and
// outside it, for the page and for the WebSocket upgrade.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "RawConnection.hpp"
#include "bridge/BayeuxServer.hpp"
#include "bridge/transport/BasePath.hpp"
#include "support/HostTest.hpp"

namespace {

namespace fs = std::filesystem;
using orlix::bridge::BasePath;
using orlix::testing::RawConnection;

TEST(BasePathTest, TakesOnlyPlainPathsAndAddsTheLastSlash) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"/", "/"},
        {"/tools/dash/", "/tools/dash/"},
        {"/tools/dash", "/tools/dash/"},
        {"/a-b.c_d~e/", "/a-b.c_d~e/"},
        {"", std::nullopt},
        {"tools/", std::nullopt},
        {"//", std::nullopt},
        {"/tools//dash/", std::nullopt},
        {"/tools/../etc/", std::nullopt},
        {"/./", std::nullopt},
        {"/tools/%2e%2e/", std::nullopt},
        {"/tools dash/", std::nullopt},
        {"/tools/?x=1", std::nullopt},
        {"/tools/#x", std::nullopt},
        {"/" + std::string(300, 'a') + "/", std::nullopt},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE("'" + text + "'");
        const auto parsed = BasePath::parse(text);
        ASSERT_EQ(parsed.has_value(), expected.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->text(), *expected);
        }
    }
}

TEST(BasePathTest, PlacesTargetsInsideAtTheBareNameOrOutside) {
    const auto base = *BasePath::parse("/tools/dash/");
    using Place = BasePath::Place;
    struct Row {
        std::string target;
        Place place;
        std::string local;
    };
    const std::vector<Row> rows = {
        {"/tools/dash/", Place::Inside, "/"},
        {"/tools/dash/?session=s&token=t", Place::Inside, "/?session=s&token=t"},
        {"/tools/dash/app/main.js", Place::Inside, "/app/main.js"},
        {"/tools/dash/cometd", Place::Inside, "/cometd"},
        {"/tools/dash", Place::Bare, ""},
        {"/tools/dash?token=t", Place::Bare, ""},
        {"/", Place::Outside, ""},
        {"/cometd", Place::Outside, ""},
        {"/tools/dashboard/", Place::Outside, ""},
        {"/tools/", Place::Outside, ""},
        {"/TOOLS/dash/", Place::Outside, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(base.placeOf(row.target), row.place);
        if (row.place == Place::Inside) {
            EXPECT_EQ(base.local(row.target), row.local);
        }
    }
    EXPECT_EQ(BasePath().placeOf("/anything"), Place::Inside) << "no prefix: everything";
    EXPECT_EQ(BasePath().local("/app/x.js"), "/app/x.js");
}

class BasePathServerTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        root_ = fs::temp_directory_path() / ("orlix-base-path-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "app");
        std::ofstream(root_ / "index.html") << "<p>home</p>";
        std::ofstream(root_ / "app" / "main.js") << "export {};";
        orlix::bridge::BayeuxServerOptions options;
        options.token = "base-path-token";
        options.staticRoot = root_;
        options.basePath = "/tools/dash/";
        server_ = std::make_unique<orlix::bridge::BayeuxServer>(options);
        port_ = server_->start();
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(root_);
        HostTest::TearDown();
    }

    // The status of `request` for `target` (a GET, or the WebSocket upgrade), with its head.
    int statusOf(const std::string& target, bool upgrade, std::string* head) {
        RawConnection connection;
        if (!connection.openAndConnect(port_)) {
            return -1;
        }
        const std::string host = "127.0.0.1:" + std::to_string(port_);
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (upgrade) {
            request += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        }
        connection.send(request + "\r\n");
        return connection.readResponseHead(head);
    }

    fs::path root_;
    std::unique_ptr<orlix::bridge::BayeuxServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(BasePathServerTest, ServesThePageAndBayeuxUnderThePrefixAndNothingElse) {
    struct Row {
        std::string target;
        bool upgrade;
        int status;
        std::string inHead;
    };
    const std::vector<Row> rows = {
        {"/tools/dash/", false, 200, "text/html"},
        {"/tools/dash/?session=s&token=t", false, 200, "text/html"},
        {"/tools/dash/app/main.js", false, 200, "javascript"},
        {"/tools/dash", false, 301, "Location: /tools/dash/\r\n"},
        {"/tools/dash?session=s", false, 301, "Location: /tools/dash/?session=s\r\n"},
        {"/tools/dash/cometd", true, 101, "Upgrade: websocket"},
        {"/", false, 404, ""},
        {"/index.html", false, 404, ""},
        {"/app/main.js", false, 404, ""},
        {"/cometd", true, 404, ""},
        {"/tools/dashboard/", false, 404, ""},
        {"/tools/dash/../index.html", false, 404, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target + (row.upgrade ? " (upgrade)" : ""));
        std::string head;
        EXPECT_EQ(statusOf(row.target, row.upgrade, &head), row.status) << head;
        EXPECT_NE(head.find(row.inHead), std::string::npos) << head;
    }
}

}  // namespace

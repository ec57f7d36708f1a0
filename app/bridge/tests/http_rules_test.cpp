// What the server answers to HTTP requests and WebSocket upgrades that break the rules:
// raw requests on a raw connection, one row per rule, against the real server. Each refusal
// must arrive as a response, not as a reset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RawConnection.hpp"
#include "WsTestClient.hpp"
#include "bridge/BayeuxServer.hpp"
#include "support/HostTest.hpp"

namespace {

namespace fs = std::filesystem;
using orlix::testing::RawConnection;

constexpr const char* kToken = "http-rules-token";
constexpr std::size_t kMaxPages = 2;

struct Row {
    std::string name;
    std::string request;  // "HOST" stands for this server's "127.0.0.1:PORT"
    int status;
};

class HttpRulesTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        root_ = fs::temp_directory_path() / ("orlix-http-rules-" + std::to_string(::getpid()));
        fs::create_directories(root_);
        std::ofstream(root_ / "index.html") << "<p>home</p>";
        orlix::bridge::BayeuxServerOptions options;
        options.token = kToken;
        options.staticRoot = root_;
        options.maxPages = kMaxPages;
        server_ = std::make_unique<orlix::bridge::BayeuxServer>(options);
        port_ = server_->start();
        host_ = "127.0.0.1:" + std::to_string(port_);
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(root_);
        HostTest::TearDown();
    }

    std::string withHost(std::string request) const {
        for (auto at = request.find("HOST"); at != std::string::npos; at = request.find("HOST")) {
            request.replace(at, 4, host_);
        }
        return request;
    }

    void checkAll(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            RawConnection connection;
            ASSERT_TRUE(connection.openAndConnect(port_));
            // The server may stop reading before a refused body is all sent.
            connection.send(withHost(row.request));
            std::string head;
            EXPECT_EQ(connection.readResponseHead(&head), row.status)
                << head << " (connection ended: " << static_cast<int>(connection.end()) << ")";
        }
    }

    fs::path root_;
    std::unique_ptr<orlix::bridge::BayeuxServer> server_;
    std::uint16_t port_ = 0;
    std::string host_;
};

TEST_F(HttpRulesTest, RequestFraming) {
    const std::string longValue(17 * 1024, 'a');
    std::string manyFields;
    for (int i = 0; i < 200; ++i) {
        manyFields += "X-Field-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
    }
    const std::string bigBody(70 * 1024, 'b');
    std::string chunkedBody;
    for (int i = 0; i < 20; ++i) {
        chunkedBody += "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
    }
    chunkedBody += "0\r\n\r\n";
    checkAll({
        {"a well-formed request", "GET / HTTP/1.1\r\nHost: HOST\r\n\r\n", 200},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: HOST\r\nHost: HOST\r\n\r\n", 400},
        {"two different Host fields", "GET / HTTP/1.1\r\nHost: HOST\r\nHost: evil.example\r\n\r\n",
         400},
        {"no Host field", "GET / HTTP/1.1\r\n\r\n", 400},
        {"HTTP/1.0 with one Host field", "GET / HTTP/1.0\r\nHost: HOST\r\n\r\n", 200},
        {"HTTP/1.0 with two Host fields",
         "GET / HTTP/1.0\r\nHost: HOST\r\nHost: evil.example\r\n\r\n", 400},
        {"foreign Host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
        {"request line without a version", "GET /\r\nHost: HOST\r\n\r\n", 400},
        {"request line with an extra word", "GET / HTTP/1.1 x\r\nHost: HOST\r\n\r\n", 400},
        {"request line with two spaces", "GET  / HTTP/1.1\r\nHost: HOST\r\n\r\n", 400},
        {"method with a bad character", "G@T / HTTP/1.1\r\nHost: HOST\r\n\r\n", 400},
        {"unknown version", "GET / HTTP/9.x\r\nHost: HOST\r\n\r\n", 400},
        {"binary request line",
         std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
        {"field without a colon", "GET / HTTP/1.1\r\nHost: HOST\r\nNoColon\r\n\r\n", 400},
        {"field over 16 KiB", "GET / HTTP/1.1\r\nHost: HOST\r\nX-Long: " + longValue + "\r\n\r\n",
         431},
        {"fields adding up to over 16 KiB",
         "GET / HTTP/1.1\r\nHost: HOST\r\n" + manyFields + "\r\n", 431},
        {"body over 64 KiB",
         "GET / HTTP/1.1\r\nHost: HOST\r\nContent-Length: " + std::to_string(bigBody.size()) +
             "\r\n\r\n" + bigBody,
         413},
        {"chunked body over 64 KiB",
         "GET / HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody, 413},
        {"Content-Length then Transfer-Encoding",
         "GET / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n",
         400},
        {"Transfer-Encoding then Content-Length",
         "GET / HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
         "0\r\n\r\n",
         400},
        {"Transfer-Encoding other than chunked with Content-Length",
         "GET / HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: gzip\r\nContent-Length: "
         "5\r\n\r\nabcde",
         400},
        {"Transfer-Encoding other than chunked",
         "GET / HTTP/1.1\r\nHost: HOST\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"two different Content-Length fields",
         "GET / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"Content-Length that is not a number",
         "GET / HTTP/1.1\r\nHost: HOST\r\nContent-Length: five\r\n\r\n", 400},
        {"other method", "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n\r\n", 405},
        {"a file named as a folder", "GET /index.html/ HTTP/1.1\r\nHost: HOST\r\n\r\n", 404},
    });
}

TEST_F(HttpRulesTest, RefusalEndsTheConnectionAfterItsAnswer) {
    RawConnection connection;
    ASSERT_TRUE(connection.openAndConnect(port_));
    // The refused request, then one that must not be read as a request of its own.
    connection.send(
        withHost("GET / HTTP/1.1\r\nHost: HOST\r\nHost: HOST\r\n\r\n"
                 "GET / HTTP/1.1\r\nHost: HOST\r\n\r\n"));
    EXPECT_EQ(connection.readResponseHead(), 400);
    const auto rest = connection.readUntilClosed(std::chrono::seconds(5));
    EXPECT_EQ(connection.end(), RawConnection::End::closed);
    EXPECT_EQ(rest.find("HTTP/1.1 200"), std::string::npos) << rest;
}

TEST_F(HttpRulesTest, WebSocketHandshake) {
    struct Case {
        const char* name;
        std::string fields;
        int status;
    };
    const Case cases[] = {
        {"well-formed", "", 101},
        {"key too short", "Sec-WebSocket-Key: abc\r\n", 400},
        {"key of 15 bytes", "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0O\r\n", 400},
        {"key of 17 bytes", "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODxA=\r\n", 400},
        {"key of 24 characters that are not base64",
         "Sec-WebSocket-Key: dGhlIHNhbXBsZS*ub25jZQ==\r\n", 400},
        {"key with bits set past its 16 bytes", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR==\r\n",
         400},
        {"key without padding", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQAA\r\n", 400},
        {"two keys",
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Key: "
         "AAECAwQFBgcICQoLDA0ODw==\r\n",
         400},
        {"two versions", "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Version: 13\r\n", 400},
        {"two different versions", "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Version: 8\r\n",
         400},
        {"unsupported version", "Sec-WebSocket-Version: 8\r\n", 426},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection;
        ASSERT_TRUE(connection.openAndConnect(port_));
        EXPECT_EQ(connection.upgrade(port_, c.fields), c.status);
    }
}

TEST_F(HttpRulesTest, UpgradePastThePageLimitIsRefusedWith503) {
    std::vector<std::unique_ptr<orlix::testing::WsTestClient>> pages;
    for (std::size_t i = 0; i < kMaxPages; ++i) {
        pages.push_back(std::make_unique<orlix::testing::WsTestClient>());
        ASSERT_EQ(pages.back()->open(port_), 101);
        ASSERT_TRUE(pages.back()->join(kToken));
    }
    {
        RawConnection extra;
        ASSERT_TRUE(extra.openAndConnect(port_));
        std::string head;
        extra.send(
            withHost("GET /cometd HTTP/1.1\r\nHost: HOST\r\nConnection: Upgrade\r\n"
                     "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n"));
        EXPECT_EQ(extra.readResponseHead(&head), 503);
        EXPECT_NE(head.find("Retry-After: 5"), std::string::npos) << head;
    }
    // A page that leaves makes room.
    const auto id = pages.front()->nextId();
    pages.front()->send(
        {{"id", id}, {"channel", "/meta/disconnect"}, {"clientId", pages.front()->clientId()}});
    ASSERT_TRUE(pages.front()->waitForReply(id));
    pages.front().reset();
    bool admitted = false;
    for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
        // The server notices the closed socket on its own thread.
        RawConnection probe;
        ASSERT_TRUE(probe.openAndConnect(port_));
        admitted = probe.upgrade(port_) == 101;
        if (!admitted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(admitted);
}

}  // namespace

// Connections that are not pages yet, against a real server on loopback: slow clients holding
// connections from several addresses (127.0.0.x) while a real page joins and is answered, idle
// connections arriving while a long-polling page holds its connect, the per-address bound behind
// a trusted proxy, and the deadlines that end a trickled request and a silent upgraded socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "RawConnection.hpp"
#include "ServerTest.hpp"
#include "WsTestClient.hpp"

namespace {

using orlix::bridge::BayeuxServer;
using orlix::bridge::BayeuxServerOptions;
using orlix::testing::RawConnection;
using orlix::testing::WsTestClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "slow-clients-token-9c2e";

// Whether the server has closed `connection` (it never sends these anything else).
bool closedByServer(const RawConnection& connection) {
    pollfd entry{connection.descriptor(), POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) {
        return false;
    }
    char byte = 0;
    return ::recv(connection.descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Connections that send a request's fields one byte a second from their given source
// addresses, and connect again whenever the server closes one: a client holding descriptors
// for as long as the server lets it. Runs on a thread of its own.
class Trickle {
  public:
    Trickle(std::uint16_t port, std::vector<std::string> sources)
        : port_(port), sources_(std::move(sources)), connections_(sources_.size()) {
        thread_ = std::thread([this] { run(); });
    }
    ~Trickle() { stop(); }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Connections made, first ones included.
    std::size_t connects() const { return connects_; }
    bool allConnectedOnce() const { return connects_ >= sources_.size(); }

  private:
    struct Slot {
        std::unique_ptr<RawConnection> connection;
        std::size_t sent = 0;
    };

    void run() {
        const std::string head =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: ";
        while (!stopping_) {
            const auto round = Clock::now();
            for (std::size_t i = 0; i < connections_.size() && !stopping_; ++i) {
                auto& slot = connections_[i];
                if (!slot.connection || closedByServer(*slot.connection)) {
                    slot.connection = std::make_unique<RawConnection>();
                    slot.sent = 0;
                    if (!slot.connection->open() || !slot.connection->bindSource(sources_[i]) ||
                        !slot.connection->connect(port_)) {
                        slot.connection.reset();
                        continue;
                    }
                    ++connects_;
                }
                const char next = slot.sent < head.size() ? head[slot.sent] : 'a';
                ++slot.sent;
                if (!slot.connection->send(std::string(1, next))) {
                    slot.connection.reset();
                }
            }
            std::this_thread::sleep_until(round + 1s);
        }
    }

    const std::uint16_t port_;
    const std::vector<std::string> sources_;
    std::vector<Slot> connections_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connects_{0};
    std::thread thread_;
};

class SlowClientsTest : public orlix::testing::ServerTest {
  protected:
    std::uint16_t startServer(BayeuxServerOptions options = {}) {
        return ServerTest::startServer(std::move(options), kToken);
    }

    // A raw connection from `source` that upgrades to a WebSocket and says nothing yet.
    std::unique_ptr<RawConnection> upgraded(const std::string& source,
                                            const std::string& extra = "") {
        auto connection = std::make_unique<RawConnection>();
        EXPECT_TRUE(connection->open() && connection->bindSource(source) &&
                    connection->connect(port_));
        EXPECT_EQ(connection->upgrade(port_, extra), 101) << "from " << source << " " << extra;
        return connection;
    }

    // A page from `source`: upgraded, and handshaken with the token.
    std::unique_ptr<RawConnection> page(const std::string& source) {
        auto connection = upgraded(source);
        EXPECT_TRUE(connection->send(orlix::testing::clientFrame(
            0x81, std::string(R"([{"channel":"/meta/handshake","version":"1.0",)") +
                      R"("supportedConnectionTypes":["websocket"],"ext":{"token":")" + kToken +
                      R"("}}])")));
        const auto reply = connection->readMessage();
        EXPECT_NE(reply.payload.find(R"("successful":true)"), std::string::npos) << reply.payload;
        return connection;
    }
};

// Still open: nothing arrives and the server did not close it.
bool stillOpen(RawConnection& connection) {
    connection.readUntilClosed(100ms);
    return connection.end() == RawConnection::End::timedOut;
}

// Raises this process's soft descriptor limit to `wanted`, or as near as the hard limit lets
// it; returns the limit in force.
rlim_t raiseDescriptorLimitTowards(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

TEST_F(SlowClientsTest, APageJoinsAndIsAnsweredWhileTwoThousandSlowClientsHoldConnections) {
    const BayeuxServerOptions defaults;
    // Both ends of every connection live in this process; the server keeps the pending bound.
    constexpr rlim_t kRoom = 300;
    const auto limit = raiseDescriptorLimitTowards(2000 + defaults.maxPendingConnections + kRoom);
    if (limit < 600 + defaults.maxPendingConnections + kRoom) {
        GTEST_SKIP() << "the descriptor limit (" << limit << ") is too low for the slow clients";
    }
    const std::size_t slow =
        std::min<std::size_t>(2000, limit - defaults.maxPendingConnections - kRoom);
    startServer();

    // 40 from the page's own address (fewer than its bound), the rest from eight others.
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < slow; ++i) {
        sources.push_back(i < 40 ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i % 8));
    }
    Trickle trickle(port_, sources);
    orlix::testing::pumpUntil([&] { return trickle.allConnectedOnce(); },
                              "every slow client to connect once", 60s);
    std::this_thread::sleep_for(1s);
    EXPECT_GE(server_->connectionCount(), defaults.maxPendingConnections / 2)
        << "the slow clients hold few connections: the test shows nothing";

    WsTestClient page;
    ASSERT_EQ(page.open(port_), 101);
    ASSERT_TRUE(page.join(kToken));
    // Over more than a header deadline, the page keeps being answered and newcomers get in.
    for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(1s);
        const auto reply = page.connect(0);
        ASSERT_TRUE(reply && reply->value("successful", false)) << "round " << round;
        WsTestClient newcomer;
        ASSERT_EQ(newcomer.open(port_), 101) << "round " << round;
        const auto shake = newcomer.handshake(kToken);
        ASSERT_TRUE(shake && shake->value("successful", false)) << "round " << round;
        // The pending bound holds, plus the pages' own sockets.
        EXPECT_LE(server_->connectionCount(), defaults.maxPendingConnections + 8)
            << "round " << round;
    }
    trickle.stop();
    EXPECT_GT(trickle.connects(), slow) << "the server never closed a slow client";
    EXPECT_TRUE(logContains("Dropped the oldest connection from 127.0.0."));
}

// A long-polling request of `body` on a connection of its own, its answer left to be read.
std::unique_ptr<RawConnection> postLater(std::uint16_t port, const nlohmann::json& body) {
    const auto text = body.dump();
    auto connection = std::make_unique<RawConnection>();
    EXPECT_TRUE(connection->openAndConnect(port));
    EXPECT_TRUE(
        connection->send("POST /cometd HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(text.size()) + "\r\n\r\n" + text));
    return connection;
}

// The first message of the answer on `connection`; null when none came.
nlohmann::json firstAnswered(RawConnection& connection) {
    if (connection.readResponseHead() != 200) {
        return nullptr;
    }
    const auto batch = nlohmann::json::parse(connection.readUntilClosed(), nullptr, false);
    return batch.is_array() && !batch.empty() ? batch[0] : nullptr;
}

nlohmann::json pollingConnect(const std::string& clientId, int timeout) {
    return nlohmann::json::array({{{"channel", "/meta/connect"},
                                   {"clientId", clientId},
                                   {"connectionType", "long-polling"},
                                   {"advice", {{"timeout", timeout}}},
                                   {"ext", {{"token", kToken}}}}});
}

TEST_F(SlowClientsTest, ALongPollingPagesHeldConnectOutlivesIdleConnectionsFromEveryAddress) {
    const BayeuxServerOptions defaults;
    constexpr std::size_t kOwnAddress = 64;
    constexpr std::size_t kOthers = 600;
    constexpr rlim_t kRoom = 300;
    const auto limit = raiseDescriptorLimitTowards(2 * (kOwnAddress + kOthers) + kRoom);
    if (limit < 2 * (kOwnAddress + kOthers) + kRoom) {
        GTEST_SKIP() << "the descriptor limit (" << limit << ") is too low for the idle clients";
    }
    BayeuxServerOptions options;
    options.connectTimeout = 3s;
    startServer(options);

    auto shake =
        postLater(port_, nlohmann::json::array({{{"channel", "/meta/handshake"},
                                                 {"version", "1.0"},
                                                 {"supportedConnectionTypes", {"long-polling"}},
                                                 {"ext", {{"token", kToken}}}}}));
    const auto shaken = firstAnswered(*shake);
    ASSERT_TRUE(shaken.is_object() && shaken.value("successful", false)) << shaken.dump();
    const std::string clientId = shaken.value("clientId", "");
    const auto first = postLater(port_, pollingConnect(clientId, 0));
    ASSERT_TRUE(firstAnswered(*first).value("successful", false));

    auto held = postLater(port_, pollingConnect(clientId, 3000));
    std::this_thread::sleep_for(200ms);  // the connect is held by now
    // Idle connections, each the newest of its address when it arrives: as many as the page's
    // address may have pending, and one each from more addresses than the pending bound.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (std::size_t i = 0; i < kOwnAddress + kOthers; ++i) {
        const auto source = i < kOwnAddress ? std::string("127.0.0.1")
                                            : "127.1." + std::to_string(i / 200) + "." +
                                                  std::to_string(1 + i % 200);
        auto connection = std::make_unique<RawConnection>();
        ASSERT_TRUE(connection->open() && connection->bindSource(source) &&
                    connection->connect(port_))
            << source;
        idle.push_back(std::move(connection));
    }
    orlix::testing::pumpUntil(
        [&] { return logContains("Dropped the oldest connection from 127.0.0.1"); },
        "the idle clients to push out connections of the page's address", 10s);

    // The held connect is answered when its time is up, not dropped; the next one is served.
    const auto answered = firstAnswered(*held);
    ASSERT_TRUE(answered.is_object()) << "the held connect was dropped unanswered";
    EXPECT_EQ(answered.value("channel", ""), "/meta/connect");
    EXPECT_TRUE(answered.value("successful", false)) << answered.dump();
    const auto next = postLater(port_, pollingConnect(clientId, 0));
    const auto nextAnswer = firstAnswered(*next);
    EXPECT_TRUE(nextAnswer.is_object() && nextAnswer.value("successful", false))
        << nextAnswer.dump();
    // The pool's bound still holds for the connections that are no page's.
    EXPECT_LE(server_->connectionCount(), defaults.maxPendingConnections + 4);
}

TEST_F(SlowClientsTest, OnlyConnectionsNotPagesYetCountPerClientAndATrustedProxyNamesItsClient) {
    BayeuxServerOptions options;
    options.maxPendingPerAddress = 2;
    options.trustedProxies = {"127.0.0.1"};
    startServer(options);

    // Three from one client behind the proxy: the oldest makes room.
    const std::string client = "X-Forwarded-For: 203.0.113.7\r\n";
    auto a1 = upgraded("127.0.0.1", client);
    auto a2 = upgraded("127.0.0.1", client);
    auto a3 = upgraded("127.0.0.1", client);
    EXPECT_FALSE(stillOpen(*a1));
    EXPECT_TRUE(stillOpen(*a2));
    EXPECT_TRUE(stillOpen(*a3));
    // Clients the proxy names apart are apart, whatever a client wrote before the proxy's entry.
    auto b1 = upgraded("127.0.0.1", "X-Forwarded-For: 203.0.113.7, 203.0.113.8\r\n");
    auto b2 = upgraded("127.0.0.1", "X-Forwarded-For: 203.0.113.9\r\n");
    auto b3 = upgraded("127.0.0.1");  // no field: the proxy's own, not bounded per address
    auto b4 = upgraded("127.0.0.1");
    auto b5 = upgraded("127.0.0.1");
    for (auto* connection :
         {a2.get(), a3.get(), b1.get(), b2.get(), b3.get(), b4.get(), b5.get()}) {
        EXPECT_TRUE(stillOpen(*connection));
    }

    // From an address that is no trusted proxy, the field names nobody.
    auto c1 = upgraded("127.0.0.2", "X-Forwarded-For: 198.51.100.1\r\n");
    auto c2 = upgraded("127.0.0.2", "X-Forwarded-For: 198.51.100.2\r\n");
    auto c3 = upgraded("127.0.0.2", "X-Forwarded-For: 198.51.100.3\r\n");
    EXPECT_FALSE(stillOpen(*c1));
    EXPECT_TRUE(stillOpen(*c2));

    // A page that handshook is no longer pending: silent newcomers of its address pass it by.
    auto p1 = page("127.0.0.3");
    auto p2 = page("127.0.0.3");
    auto s1 = upgraded("127.0.0.3");
    auto s2 = upgraded("127.0.0.3");
    auto s3 = upgraded("127.0.0.3");
    EXPECT_TRUE(stillOpen(*p1));
    EXPECT_TRUE(stillOpen(*p2));
    EXPECT_FALSE(stillOpen(*s1));
    EXPECT_TRUE(logContains("Dropped the oldest connection from 203.0.113.7"));
}

TEST_F(SlowClientsTest, ARequestWhoseFieldsTrickleIsClosedLongBeforeTheBodysDeadline) {
    startServer();
    RawConnection slow;
    ASSERT_TRUE(slow.openAndConnect(port_));
    ASSERT_TRUE(
        slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: "));
    // The whole request once had 30 s; the fields alone have a few.
    const auto giveUp = Clock::now() + 20s;
    bool closed = false;
    while (!closed && Clock::now() < giveUp) {
        closed = !slow.send("a");
        if (!closed) {
            slow.readUntilClosed(500ms);
            closed = slow.end() != RawConnection::End::timedOut;
        }
    }
    EXPECT_TRUE(closed) << "fields trickled for 20 s and the connection is still open";
}

TEST_F(SlowClientsTest, AnUpgradedSocketThatSaysNothingIsClosedAndTornDownSoon) {
    BayeuxServerOptions options;
    // Not the idle page's rule: the first message's own deadline.
    options.maxInterval = 60s;
    startServer(options);
    RawConnection silent;
    ASSERT_TRUE(silent.openAndConnect(port_));
    ASSERT_EQ(silent.upgrade(port_), 101);
    const auto close = silent.readFrame(30s);
    EXPECT_EQ(close.opcode, 8);
    EXPECT_EQ(close.closeCode(), 1008);
    // The close is never answered: the server does not wait for it long.
    silent.readUntilClosed(15s);
    EXPECT_NE(silent.end(), RawConnection::End::timedOut) << "the socket outlived its close";
    EXPECT_TRUE(logContains("no message in time"));
}

}  // namespace

// The Bayeux server end to end: real sockets on 127.0.0.1, the host's bus, and a small
// WebSocket client standing in for the browser.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <regex>
#include <thread>

#include <sys/resource.h>

#include "HeldBusPeer.hpp"
#include "RecordingBusPeer.hpp"
#include "ServerTest.hpp"
#include "WsTestClient.hpp"
#include "bridge/BayeuxServer.hpp"
#include "bridge/bayeux/ClientTag.hpp"
#include "connector/message_service/MessageService.hpp"

namespace {

using orlix::bridge::BayeuxServer;
using orlix::bridge::BayeuxServerOptions;
using orlix::testing::HeldBusPeer;
using orlix::testing::WsTestClient;
using Json = nlohmann::json;
namespace ms = connector::message_service;

constexpr const char* kToken = "test-token-5f1c";
constexpr const char* kEvents = "/DashboardUiService/FrontEndEvent";
constexpr const char* kReplies = "/DashboardUiService/FrontEndResponse";

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

using BusPeer = orlix::testing::RecordingBusPeer;

class BayeuxServerTest : public orlix::testing::ServerTest {
  protected:
    std::uint16_t startServer(BayeuxServerOptions options = {}) {
        return ServerTest::startServer(std::move(options), kToken);
    }

    // A client that has handshaken, connected and subscribed to `channel`.
    std::unique_ptr<WsTestClient> subscribedClient(const std::string& channel) {
        auto client = std::make_unique<WsTestClient>();
        EXPECT_EQ(client->open(port_), 101);
        EXPECT_TRUE(client->join(kToken));
        auto reply = client->subscribe(channel);
        EXPECT_TRUE(reply && reply->value("successful", false)) << (reply ? reply->dump() : "");
        return client;
    }

    static std::function<bool(const Json&)> onChannel(const std::string& channel) {
        return [channel](const Json& m) {
            return m.value("channel", "") == channel && m.contains("data");
        };
    }
};

TEST_F(BayeuxServerTest, HandshakeNeedsTheToken) {
    startServer();
    struct Row {
        const char* name;
        std::optional<std::string> token;
        bool accepted;
    };
    const Row rows[] = {{"right token", kToken, true},
                        {"wrong token", "test-token-5f1d", false},
                        {"prefix of the token", "test-token", false},
                        {"empty token", "", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WsTestClient client;
        ASSERT_EQ(client.open(port_), 101);
        auto reply = client.handshake(*row.token);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["channel"], "/meta/handshake");
        EXPECT_EQ((*reply)["version"], "1.0");
        EXPECT_EQ((*reply)["minimumVersion"], "1.0");
        EXPECT_EQ((*reply)["supportedConnectionTypes"], Json::array({"long-polling", "websocket"}));
        EXPECT_EQ((*reply)["successful"], row.accepted);
        if (row.accepted) {
            // 128 random bits: the id is what takes the session up.
            EXPECT_TRUE(std::regex_match(reply->value("clientId", ""), std::regex("[0-9a-f]{32}")))
                << reply->dump();
            EXPECT_EQ((*reply)["advice"]["reconnect"], "retry");
            EXPECT_EQ((*reply)["advice"]["interval"], 0);
            EXPECT_TRUE((*reply)["advice"]["timeout"].is_number());
            auto connect = client.connect(0);
            ASSERT_TRUE(connect);
            EXPECT_EQ((*connect)["successful"], true);
            EXPECT_EQ((*connect)["clientId"], client.clientId());
        } else {
            EXPECT_FALSE(reply->contains("clientId"));
            EXPECT_EQ((*reply)["error"], "403::Handshake denied");
            EXPECT_EQ((*reply)["advice"]["reconnect"], "none");
        }
    }
    // Without ext at all.
    WsTestClient client;
    ASSERT_EQ(client.open(port_), 101);
    client.send({{"id", "9"},
                 {"channel", "/meta/handshake"},
                 {"version", "1.0"},
                 {"supportedConnectionTypes", {"websocket"}}});
    auto reply = client.waitForReply("9");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["successful"], false);
    EXPECT_FALSE(reply->contains("clientId"));
    EXPECT_FALSE(logContains(kToken)) << "the token reached the log";
}

TEST_F(BayeuxServerTest, HandshakeNamesTheDashboardSessionAndTheServerInstance) {
    BayeuxServerOptions options;
    options.instanceId = "instance-7";
    startServer(options);
    const auto dashboardOf = [this](const Json& ext) {
        WsTestClient client;
        EXPECT_EQ(client.open(port_), 101);
        auto reply = client.handshake(kToken, ext);
        return reply ? reply->value("/ext/dashboard"_json_pointer, Json()) : Json();
    };
    const Json fullScope = {{"kind", "full"}};
    EXPECT_EQ(dashboardOf(Json::object()),
              Json({{"session", ""}, {"instance", "instance-7"}, {"scope", fullScope}}));
    server_->announceDashboardSession("session-a");
    server_->announceDashboardSession("session-b");
    // The printed link's session is the latest; one a page's address names is open when it
    // was announced in this start (a link from before a restart names one that is not).
    struct Row {
        const char* name;
        Json ext;
        std::optional<bool> sessionOpen;
    };
    const Row rows[] = {
        {"no session named", Json::object(), std::nullopt},
        {"the latest", {{"session", "session-b"}}, true},
        {"an earlier one", {{"session", "session-a"}}, true},
        {"one from another start", {{"session", "session-gone"}}, false},
        {"the empty name", {{"session", ""}}, false},
        {"not a name", {{"session", 7}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json expected = {
            {"session", "session-b"}, {"instance", "instance-7"}, {"scope", fullScope}};
        if (row.sessionOpen) {
            expected["sessionOpen"] = *row.sessionOpen;
        }
        EXPECT_EQ(dashboardOf(row.ext), expected);
    }

    // Without an instance id the server makes one per start, the same for every handshake.
    BayeuxServerOptions otherOptions;
    otherOptions.token = kToken;
    otherOptions.busClientName = "SecondBridge";
    BayeuxServer other(otherOptions);
    other.announceDashboardSession("session-c");
    const auto otherPort = other.start();
    std::string seen;
    for (int i = 0; i < 2; ++i) {
        WsTestClient client;
        ASSERT_EQ(client.open(otherPort), 101);
        auto reply = client.handshake(kToken);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["ext"]["dashboard"]["session"], "session-c");
        const auto instance = (*reply)["ext"]["dashboard"]["instance"].get<std::string>();
        EXPECT_FALSE(instance.empty());
        EXPECT_EQ(instance, other.instanceId());
        EXPECT_TRUE(seen.empty() || seen == instance);
        seen = instance;
    }
    EXPECT_NE(seen, server_->instanceId());
}

TEST_F(BayeuxServerTest, BusPublicationReachesSubscriberWithItsBytesUnchanged) {
    startServer();
    auto client = subscribedClient(kReplies);
    BusPeer peer(kEvents);
    const std::string text = R"({"b": 1,  "a":[1.50, 2e0], "s":"\u00e9"})";
    peer.publish(kReplies, text);
    auto frame = client->readFrame();
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->find(std::string(R"("data":)") + text), std::string::npos) << *frame;
    const auto parsed = Json::parse(*frame);
    EXPECT_EQ(parsed[0]["channel"], kReplies);

    // Bytes that are not one JSON text arrive as a string; no data arrives as null.
    peer.publish(kReplies, "not json {");
    auto message = client->waitFor(onChannel(kReplies), "the non-JSON publication");
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["data"], "not json {");
}

// The page estimates the host's clock from the handshake and every connect, and reads each
// message's publication time in the host's clock, which a replay keeps.
TEST_F(BayeuxServerTest, PagesAreToldTheHostsTime) {
    startServer();
    WsTestClient client;
    ASSERT_EQ(client.open(port_), 101);
    const auto before = nowMs();
    auto handshake = client.handshake(kToken, {{"timesync", {{"tc", 1000}, {"l", 5}, {"o", 20}}}});
    ASSERT_TRUE(handshake);
    const auto& sync = (*handshake)["ext"]["timesync"];
    EXPECT_EQ(sync["tc"], 1000);
    EXPECT_GE(sync["ts"].get<std::int64_t>(), before);
    EXPECT_LE(sync["ts"].get<std::int64_t>(), nowMs());
    EXPECT_GE(sync["p"].get<std::int64_t>(), 0);
    EXPECT_EQ(sync["a"], 1025 - sync["ts"].get<std::int64_t>()) << "tc + o + l - ts";
    EXPECT_TRUE((*handshake)["ext"].contains("dashboard")) << "beside the dashboard's own ext";

    // A held connect tells how long it was held; one that asks nothing gets no timesync.
    auto held = client.connect(200, {{"timesync", {{"tc", 2000}, {"l", 0}, {"o", 0}}}});
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["ext"]["timesync"]["tc"], 2000);
    EXPECT_GE((*held)["ext"]["timesync"]["p"].get<std::int64_t>(), 150);
    auto plain = client.connect(0);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->contains("ext")) << plain->dump();
    for (const auto& bad : {Json{{"timesync", {{"tc", "x"}}}}, Json{{"timesync", 5}},
                            Json{{"timesync", {{"tc", 1e300}}}}}) {
        auto reply = client.connect(0, bad);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["successful"], true) << bad.dump();
        EXPECT_FALSE(reply->contains("ext")) << bad.dump();
    }

    ASSERT_TRUE(client.subscribe(kReplies));
    BusPeer peer(kEvents);
    const auto published = nowMs();
    peer.publish(kReplies, R"({"n":1})");
    auto message = client.waitFor(onChannel(kReplies), "the publication");
    ASSERT_TRUE(message);
    const auto stamp = (*message)["ext"]["published"].get<std::int64_t>();
    EXPECT_GE(stamp, published);
    EXPECT_LE(stamp, nowMs());
}

TEST_F(BayeuxServerTest, BrowserPublicationGoesToTheBusAsCompactTextAndIsNotEchoed) {
    startServer();
    auto sender = subscribedClient(kEvents);
    auto other = subscribedClient(kEvents);
    BusPeer peer(kEvents);

    const auto id = sender->nextId();
    sender->sendText(R"({"id":")" + id + R"(","channel":"/DashboardUiService/FrontEndEvent",)" +
                     R"("clientId":")" + sender->clientId() +
                     R"(","data":{ "messageId" : 7, "list": [ 1, 2 ] }})");
    auto reply = sender->waitForReply(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["successful"], true);
    auto text = peer.waitForText(0);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({ "messageId" : 7, "list": [ 1, 2 ] })");

    // The next message either browser sees on the channel is the bus's marker, not the echo.
    peer.publish(kEvents, R"({"marker":true})");
    for (auto* client : {sender.get(), other.get()}) {
        auto message = client->waitFor(onChannel(kEvents), "the marker");
        ASSERT_TRUE(message);
        EXPECT_EQ((*message)["data"], Json({{"marker", true}}));
    }
}

TEST_F(BayeuxServerTest, RequestsFromForeignHostsAndOriginsAreRefused) {
    const auto port = startServer();
    const auto own = std::to_string(port);
    struct Row {
        const char* name;
        std::optional<std::string> host;
        std::optional<std::string> origin;
        int status;
    };
    const Row rows[] = {
        {"no Origin", std::nullopt, std::nullopt, 101},
        {"own origin", std::nullopt, "http://127.0.0.1:" + own, 101},
        {"own origin by name", "localhost:" + own, "http://localhost:" + own, 101},
        {"foreign origin", std::nullopt, "http://evil.example", 403},
        {"own host, other port", std::nullopt, "http://127.0.0.1:1", 403},
        {"https origin", std::nullopt, "https://127.0.0.1:" + own, 403},
        {"null origin", std::nullopt, "null", 403},
        {"rebound host name", "evil.example:" + own, std::nullopt, 403},
        {"host without port", "127.0.0.1", std::nullopt, 101},
        {"host with other port (a tunnel's)", "127.0.0.1:" + std::to_string(port + 1), std::nullopt,
         101},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WsTestClient client;
        WsTestClient::Options options;
        options.host = row.host;
        options.origin = row.origin;
        EXPECT_EQ(client.open(port, options), row.status);
    }
    EXPECT_EQ(orlix::testing::httpRequest(port, "/", "evil.example:" + own).status, 403);
    EXPECT_EQ(orlix::testing::httpRequest(port, "/", std::string("")).status, 403);
}

TEST_F(BayeuxServerTest, ChannelsOutsideTheDashboardAreRefused) {
    startServer();
    WsTestClient client;
    ASSERT_EQ(client.open(port_), 101);

    // Nothing before a handshake.
    auto early = client.publish(kEvents, {{"x", 1}});
    ASSERT_TRUE(early);
    EXPECT_EQ((*early)["error"], "402::Unknown client");
    EXPECT_EQ((*early)["advice"]["reconnect"], "handshake");

    ASSERT_TRUE(client.join(kToken));
    BusPeer peer(kReplies);
    for (const char* channel : {"/other", "/DashboardUiService", "/DashboardUiService/*",
                                "/DashboardUiService/**", "/meta/x", "/service/x"}) {
        SCOPED_TRACE(channel);
        auto reply = client.subscribe(channel);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["successful"], false);
    }
    for (const char* channel : {kReplies, "/other", "/DashboardUiService/FrontEndEvent/x"}) {
        SCOPED_TRACE(channel);
        auto reply = client.publish(channel, {{"x", 1}});
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["successful"], false);
        EXPECT_EQ((*reply)["error"], "403::Publish denied");
    }
    // None reached the bus: the next text the peer sees is our own marker.
    BusPeer checker(kReplies);
    checker.publish(kReplies, R"("marker")");
    auto text = peer.waitForText(0);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"("marker")");
}

TEST_F(BayeuxServerTest, ConnectionWithoutConnectIsDropped) {
    BayeuxServerOptions options;
    options.connectTimeout = std::chrono::milliseconds(100);
    options.maxInterval = std::chrono::milliseconds(300);
    startServer(options);

    WsTestClient idle;
    ASSERT_EQ(idle.open(port_), 101);
    ASSERT_TRUE(idle.handshake(kToken));
    EXPECT_TRUE(idle.waitClosed(std::chrono::seconds(10))) << "the idle client was not dropped";

    // A client that keeps reconnecting outlives several maxIntervals.
    WsTestClient live;
    ASSERT_EQ(live.open(port_), 101);
    ASSERT_TRUE(live.join(kToken));
    for (int i = 0; i < 10; ++i) {
        auto reply = live.connect(100);
        ASSERT_TRUE(reply) << "connect " << i;
        EXPECT_EQ((*reply)["successful"], true);
    }
    orlix::testing::pumpUntil([&] { return server_->clientCount() == 1; },
                              "only the live client to remain");
}

TEST_F(BayeuxServerTest, BroadcastReachesFiftyClients) {
    startServer();
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(subscribedClient(kReplies));
    }
    BusPeer peer(kEvents);
    peer.publish(kReplies, R"({"all":50})");
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        auto message = clients[i]->waitFor(onChannel(kReplies), "the broadcast");
        ASSERT_TRUE(message);
        EXPECT_EQ((*message)["data"], Json({{"all", 50}}));
    }
}

// A request as a page publishes it, with `messageId` as JSON text.
std::string requestText(const WsTestClient& client, const std::string& id,
                        const std::string& messageId) {
    return R"({"id":")" + id + R"(","channel":"/DashboardUiService/FrontEndEvent","clientId":")" +
           client.clientId() + R"(","data":{"messageId":)" + messageId +
           R"(,"session":"s","serviceClass":"UiService","REST":true,"serviceCall":"x",)" +
           R"("servicePayload":{}}})";
}

std::string replyText(const std::string& messageIdMember, const std::string& payload = "") {
    return R"({"error":"",)" + messageIdMember + R"("payload":")" + payload + R"("})";
}

TEST_F(BayeuxServerTest, ReplyGoesToThePageThatAskedAndEventsToEveryPage) {
    startServer();
    auto a = subscribedClient(kReplies);
    auto b = subscribedClient(kReplies);
    ASSERT_TRUE(a->subscribe(kEvents));
    ASSERT_TRUE(b->subscribe(kEvents));
    BusPeer module(kEvents);  // stands in for the module: sees the requests, answers them

    // Both pages of one dashboard session; a's id is read as the request channel reads it.
    for (const auto& [client, messageId] :
         {std::pair{a.get(), std::string("3.9")}, std::pair{b.get(), std::string("22")},
          std::pair{a.get(), std::string("5")}, std::pair{b.get(), std::string("5")}}) {
        const auto id = client->nextId();
        client->sendText(requestText(*client, id, messageId));
        auto ack = client->waitForReply(id);
        ASSERT_TRUE(ack && (*ack)["successful"] == true) << (ack ? ack->dump() : "");
    }
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(module.waitForText(i));
    }
    struct Row {
        const char* name;
        std::string reply;
        bool toA;
        bool toB;
    };
    const Row rows[] = {
        {"a's request", replyText(R"("messageId":3,)", "to a"), true, false},
        {"b's request", replyText(R"("messageId":22,)", "to b"), false, true},
        {"an id both pages used", replyText(R"("messageId":5,)", "both"), true, true},
        {"an id no page used", replyText(R"("messageId":99,)", "unknown"), true, true},
        {"a reply without an id", replyText("", "no id"), true, true},
        {"a's id again, once answered", replyText(R"("messageId":3,)", "again"), true, true},
    };
    for (const auto& row : rows) {
        module.publish(kReplies, row.reply);
    }
    module.publish(kEvents, R"({"eventName":"marker"})");
    for (auto* client : {a.get(), b.get()}) {
        // Every event reaches every page, after the replies published before it.
        ASSERT_TRUE(client->waitFor(
            [](const Json& m) {
                return m.value("channel", "") == kEvents && m["data"].contains("eventName");
            },
            "the event"));
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (client == a.get() ? " at a" : " at b"));
            const auto payload = Json::parse(row.reply)["payload"];
            const auto seen = client->countKept([&](const Json& m) {
                return m.value("channel", "") == kReplies && m["data"]["payload"] == payload;
            });
            EXPECT_EQ(seen, (client == a.get() ? row.toA : row.toB) ? 1u : 0u);
        }
    }
}

TEST_F(BayeuxServerTest, ABusyPageDoesNotMakeAnIdlePageOverflow) {
    BayeuxServerOptions options;
    options.maxQueuedBytes = 256 * 1024;
    startServer(options);
    auto busy = subscribedClient(kReplies);
    WsTestClient idle;
    WsTestClient::Options idleOptions;
    idleOptions.receiveBufferBytes = 4096;
    ASSERT_EQ(idle.open(port_, idleOptions), 101);
    ASSERT_TRUE(idle.join(kToken));
    ASSERT_TRUE(idle.subscribe(kReplies));
    BusPeer module(kEvents);

    // Twenty times the idle page's bound in replies, none of them its own.
    const std::string payload(16 * 1024, 'r');
    for (int i = 0; i < 320; ++i) {
        const auto id = busy->nextId();
        busy->sendText(requestText(*busy, id, std::to_string(1000 + i)));
        ASSERT_TRUE(module.waitForText(i));
        module.publish(kReplies,
                       replyText(R"("messageId":)" + std::to_string(1000 + i) + ",", payload));
        ASSERT_TRUE(busy->waitFor(
            [&](const Json& m) {
                return m.value("channel", "") == kReplies && m["data"]["messageId"] == 1000 + i;
            },
            "reply " + std::to_string(i)));
    }
    EXPECT_EQ(server_->clientCount(), 2u) << "a page was dropped";
    EXPECT_FALSE(logContains("overflowed"));
    module.publish(kReplies, R"({"after":true})");
    auto message = idle.waitFor(onChannel(kReplies), "the broadcast after the burst");
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["data"], Json({{"after", true}}));
}

TEST_F(BayeuxServerTest, SlowClientIsDisconnectedWhileOthersKeepReceiving) {
    BayeuxServerOptions options;
    options.maxQueuedBytes = 1024 * 1024;
    startServer(options);
    auto fast = subscribedClient(kReplies);
    WsTestClient slow;
    WsTestClient::Options slowOptions;
    slowOptions.receiveBufferBytes = 4096;
    ASSERT_EQ(slow.open(port_, slowOptions), 101);
    ASSERT_TRUE(slow.join(kToken));
    ASSERT_TRUE(slow.subscribe(kReplies));
    ASSERT_EQ(server_->clientCount(), 2u);

    BusPeer peer(kEvents);
    const std::string big = "\"" + std::string(256 * 1024, 'x') + "\"";
    bool dropped = false;
    // In step with the fast client, so only the slow one falls behind.
    for (int round = 0; round < 400 && !dropped; ++round) {
        peer.publish(kReplies, big);
        ASSERT_TRUE(fast->waitFor(onChannel(kReplies), "round " + std::to_string(round)));
        dropped = server_->clientCount() == 1;
    }
    ASSERT_TRUE(dropped) << "the slow client was never disconnected";
    EXPECT_TRUE(logContains("send queue overflowed"));
    peer.publish(kReplies, R"({"after":true})");
    auto message = fast->waitFor(onChannel(kReplies), "the message after the drop");
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["data"], Json({{"after", true}}));
}

TEST_F(BayeuxServerTest, StopWritesWhatIsQueuedThenClosesWith1001) {
    BayeuxServerOptions options;
    options.stopGrace = std::chrono::milliseconds(500);
    startServer(options);
    auto client = subscribedClient(kReplies);
    BusPeer peer(kEvents);
    peer.publish(kReplies, R"({"last":true})");  // queued for the page as the stop begins
    server_->stop();
    auto last = client->waitFor(onChannel(kReplies), "the message queued before the stop");
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["data"], Json({{"last", true}}));
    int code = 0;
    EXPECT_TRUE(client->waitClosed(std::chrono::seconds(10), &code));
    EXPECT_EQ(code, 1001);
    EXPECT_EQ(server_->connectionCount(), 0u);
    EXPECT_EQ(server_->clientCount(), 0u);
    server_->stop();  // idempotent
}

bool onReplies(const Json& m) {
    return m.value("channel", "") == kReplies && m.contains("data");
}

TEST_F(BayeuxServerTest, APageComesBackToItsSessionWithItsSubscriptionsAndWhatWasQueued) {
    startServer();
    auto page = subscribedClient(kReplies);
    const auto clientId = page->clientId();
    page.reset();  // the socket drops; the session stays
    orlix::testing::pumpUntil([&] { return server_->connectionCount() == 0; }, "the drop");
    EXPECT_EQ(server_->clientCount(), 1u);

    BusPeer peer(kEvents);
    for (int i = 0; i < 3; ++i) {
        peer.publish(kReplies, std::to_string(i));
    }
    page = std::make_unique<WsTestClient>();
    ASSERT_EQ(page->open(port_), 101);
    page->useClientId(clientId);
    auto connect = page->connect(0, {{"token", kToken}});
    ASSERT_TRUE(connect);
    EXPECT_EQ((*connect)["successful"], true);
    EXPECT_EQ((*connect)["clientId"], clientId);
    peer.publish(kReplies, "3");  // the subscription is still there
    std::vector<Json> seen;
    for (int i = 0; i < 4; ++i) {
        auto message = page->waitFor(onReplies, "message " + std::to_string(i));
        ASSERT_TRUE(message);
        seen.push_back((*message)["data"]);
    }
    EXPECT_EQ(seen, (std::vector<Json>{0, 1, 2, 3}));
}

TEST_F(BayeuxServerTest, AnAcknowledgingPageEndsABlipWithEveryMessageInOrderOnce) {
    startServer();
    auto page = std::make_unique<WsTestClient>();
    ASSERT_EQ(page->open(port_), 101);
    auto shake = page->handshake(kToken, {{"ack", true}});
    ASSERT_TRUE(shake);
    EXPECT_EQ((*shake)["ext"]["ack"], true);
    ASSERT_TRUE(page->subscribe(kReplies));
    const auto clientId = page->clientId();

    constexpr int kEventsSent = 1000;
    std::atomic<bool> failed{false};
    std::thread host([&] {
        BusPeer publisher(kEvents);
        for (int i = 0; i < kEventsSent && !failed; ++i) {
            publisher.publish(kReplies, std::to_string(i));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::vector<int> received;
    std::int64_t batch = 0;
    bool dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.size() < kEventsSent && std::chrono::steady_clock::now() < deadline) {
        if (!dropped && received.size() >= 300) {
            // The socket closes from the page's side, with a connect held and events flowing.
            page->sendText(R"([{"id":"held","channel":"/meta/connect","clientId":")" + clientId +
                           R"(","connectionType":"websocket","ext":{"ack":)" +
                           std::to_string(batch) + "}}]");
            // Its answer, a batch with the next events, is written but never read.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            page.reset();
            dropped = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            page = std::make_unique<WsTestClient>();
            ASSERT_EQ(page->open(port_), 101);
            page->useClientId(clientId);
        }
        // As the page does: the token with every connect, so that a new socket may resume.
        auto reply = page->connect(1000, {{"ack", batch}, {"token", kToken}});
        if (!reply || (*reply)["successful"] != true) {
            failed = true;
            break;
        }
        for (const auto& message : page->takeKept(onReplies)) {
            received.push_back(message["data"].get<int>());
        }
        if ((*reply).contains("ext")) {
            batch = (*reply)["ext"]["ack"].get<std::int64_t>();
        }
    }
    failed = true;
    host.join();
    ASSERT_TRUE(dropped);
    std::vector<int> expected(kEventsSent);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(received, expected);
}

TEST_F(BayeuxServerTest, PastMaxIntervalThePageIsToldToHandshakeAgain) {
    BayeuxServerOptions options;
    options.maxInterval = std::chrono::milliseconds(300);
    startServer(options);
    auto page = subscribedClient(kReplies);
    const auto clientId = page->clientId();
    page.reset();
    orlix::testing::pumpUntil([&] { return server_->clientCount() == 0; }, "the session to expire");
    page = std::make_unique<WsTestClient>();
    ASSERT_EQ(page->open(port_), 101);
    page->useClientId(clientId);
    auto reply = page->connect(0);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["successful"], false);
    EXPECT_EQ((*reply)["error"], "402::Unknown client");
    EXPECT_EQ((*reply)["advice"]["reconnect"], "handshake");
}

TEST_F(BayeuxServerTest, HostileFramesGetOneBayeuxErrorAndTheConnectionStays) {
    BayeuxServerOptions options;
    options.maxMessagesPerFrame = 100;
    startServer(options);
    auto client = subscribedClient(kReplies);
    BusPeer peer(kEvents);
    const auto publish = [&](const std::string& id, const std::string& data) {
        return R"({"id":")" + id + R"(","channel":"/DashboardUiService/FrontEndEvent",)" +
               R"("clientId":")" + client->clientId() + R"(","data":)" + data + "}";
    };
    std::string tooMany = "[";
    for (int i = 0; i < 101; ++i) {
        tooMany += (i ? "," : "") + publish("many" + std::to_string(i), "1");
    }
    tooMany += "]";
    struct Row {
        const char* name;
        std::string frame;
        std::string error;
        bool withId;
    };
    const Row rows[] = {
        {"data nested 100,000 deep",
         "[" + publish("deep", std::string(100000, '[') + std::string(100000, ']')) + "]",
         "400::Message nested too deeply", true},
        {"data nested one past the bound",
         "[" + publish("deep513", std::string(513, '[') + std::string(513, ']')) + "]",
         "400::Message nested too deeply", true},
        {"a NUL and text after the frame",
         std::string("[") + publish("nul", "{}") + "]" + std::string(1, '\0') + "junk",
         "400::Message is not JSON", false},
        {"one message past the frame's bound", tooMany, "400::Too many messages in one frame",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        client->sendText(row.frame);
        auto reply =
            client->waitFor([](const Json& m) { return m.contains("error"); }, "the error");
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error"], row.error);
        EXPECT_EQ(reply->contains("id"), row.withId);
        EXPECT_EQ(client->countKept([](const Json& m) { return m.contains("error"); }), 0u)
            << "more than one error";
    }
    // Nothing of those reached the bus; data nested as deep as allowed does, and the
    // connection and the server go on.
    auto reply =
        client->publish(kEvents, Json::parse(std::string(512, '[') + std::string(512, ']')));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["successful"], true);
    auto text = peer.waitForText(0);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 1024u);
    EXPECT_NE(subscribedClient(kReplies), nullptr);
    EXPECT_EQ(server_->clientCount(), 2u);
}

TEST_F(BayeuxServerTest, BusTextThatIsNotOneJsonValueReachesPagesAsAString) {
    using namespace std::string_literals;
    startServer();
    auto client = subscribedClient(kReplies);
    BusPeer peer(kEvents);
    struct Row {
        std::string text;
        Json data;
    };
    const Row rows[] = {
        {"{\"a\":1}\0junk"s, Json("{\"a\":1}\0junk"s)},
        {R"({"a":1} trailing)", Json(R"({"a":1} trailing)")},
        {R"([1, 2] )", Json::array({1, 2})},
        {"\"\xff\"", Json("\"\xef\xbf\xbd\"")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data.dump());
        peer.publish(kReplies, row.text);
        auto frame = client->readFrame();
        ASSERT_TRUE(frame);
        const auto parsed = Json::parse(*frame, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << "the page got a frame that is not JSON";
        EXPECT_EQ(parsed[0]["data"], row.data);
    }
}

TEST_F(BayeuxServerTest, TenThousandRequestsInOneFrameAreAllAnsweredOnAKeptConnection) {
    BayeuxServerOptions options;
    options.maxQueuedBytes = 64 * 1024;  // far below what the acknowledgements take
    options.maxFrameBytes = 2 * 1024 * 1024;
    startServer(options);
    auto client = subscribedClient(kReplies);
    BusPeer peer(kEvents);
    constexpr int kRequests = 10000;
    std::string frame = "[";
    for (int i = 0; i < kRequests; ++i) {
        frame += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) +
                 R"(","channel":"/DashboardUiService/FrontEndEvent","clientId":")" +
                 client->clientId() + R"(","data":{"n":)" + std::to_string(i) + "}}";
    }
    client->sendText(frame + "]");
    for (int i = 0; i < kRequests; ++i) {
        auto ack = client->waitForReply("r" + std::to_string(i));
        ASSERT_TRUE(ack) << "request " << i;
        ASSERT_EQ((*ack)["successful"], true);
    }
    auto last = peer.waitForText(kRequests - 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, R"({"n":9999})");
    EXPECT_FALSE(logContains("overflowed"));
    EXPECT_EQ(server_->clientCount(), 1u);
    EXPECT_TRUE(client->connect(0));
}

// Raises this process's descriptor limit to at least `wanted`; false when the hard limit is
// lower (the test then says so and skips).
bool raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted) {
        return true;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        return false;
    }
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(BayeuxServerTest, ElevenHundredBusyPagesAreAllAnsweredAndNoneIsDropped) {
    constexpr int kPages = 1100;
    // Two descriptors per page (both ends live in this process), and some to spare.
    if (!raiseDescriptorLimit(2 * kPages + 256)) {
        GTEST_SKIP() << "the descriptor hard limit is below " << 2 * kPages + 256
                     << ", too low for " << kPages << " pages";
    }
    // The pages do not keep a connect held: on a slow machine the first would otherwise
    // expire, rightly, before the last is answered.
    BayeuxServerOptions options;
    options.maxInterval = std::chrono::minutes(10);
    startServer(options);
    std::vector<std::unique_ptr<WsTestClient>> pages;
    for (int i = 0; i < kPages; ++i) {
        pages.push_back(subscribedClient(kReplies));
        ASSERT_FALSE(pages.back()->clientId().empty()) << "page " << i;
    }
    BusPeer module(kEvents);
    for (int i = 0; i < kPages; ++i) {
        pages[i]->sendText(requestText(*pages[i], "q", std::to_string(5000 + i)));
    }
    // All asked at once; every reply is published before any page reads.
    for (int i = 0; i < kPages; ++i) {
        auto request = module.waitForText(i);
        ASSERT_TRUE(request);
        const auto id = Json::parse(*request)["messageId"].get<int>();
        module.publish(kReplies, replyText(R"("messageId":)" + std::to_string(id) + ",", "ok"));
    }
    for (int i = 0; i < kPages; ++i) {
        auto reply = pages[i]->waitFor(
            [&](const Json& m) {
                return m.value("channel", "") == kReplies && m["data"]["messageId"] == 5000 + i;
            },
            "the reply of page " + std::to_string(i));
        ASSERT_TRUE(reply);
    }
    EXPECT_EQ(server_->clientCount(), static_cast<std::size_t>(kPages));
    EXPECT_FALSE(logContains("overflowed"));
}

TEST_F(BayeuxServerTest, EachLimitRefusesWithItsError) {
    BayeuxServerOptions options;
    options.maxPages = 2;
    options.maxSubscriptionsPerPage = 2;
    options.maxRequestsInFlight = 2;
    startServer(options);
    auto first = subscribedClient(kReplies);
    auto second = subscribedClient(kReplies);
    const auto waitForConnections = [this](std::size_t count) {
        orlix::testing::pumpUntil([&] { return server_->connectionCount() == count; },
                                  std::to_string(count) + " connections");
    };

    // Pages: with both pages on their sockets, a third upgrade is refused; with one page's
    // socket gone, its session still counts, so a new page's handshake is refused; the page
    // itself comes back to its session.
    WsTestClient third;
    EXPECT_EQ(third.open(port_), 503);
    const auto firstId = first->clientId();
    first.reset();
    waitForConnections(1);
    auto newcomer = std::make_unique<WsTestClient>();
    ASSERT_EQ(newcomer->open(port_), 101);
    auto refused = newcomer->handshake(kToken);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"], "503::Too many pages");
    EXPECT_TRUE(logContains("Refused a handshake"));
    newcomer.reset();
    waitForConnections(1);
    first = std::make_unique<WsTestClient>();
    ASSERT_EQ(first->open(port_), 101);
    first->useClientId(firstId);
    auto resumed = first->connect(0, {{"token", kToken}});
    ASSERT_TRUE(resumed);
    EXPECT_EQ((*resumed)["successful"], true);
    EXPECT_EQ(server_->clientCount(), 2u);

    // Subscriptions: the page holds kReplies and one more.
    ASSERT_TRUE(second->subscribe(kEvents));
    auto tooMany = second->subscribe("/DashboardUiService/Other");
    ASSERT_TRUE(tooMany);
    EXPECT_EQ((*tooMany)["error"], "429::Too many subscriptions");

    // Requests in flight: with two unanswered, the page's next one waits for a reply. A
    // publication of the other page, sent after the frame, reaches the bus before it.
    BusPeer module(kEvents);
    std::string frame = "[";
    for (int i = 0; i < 3; ++i) {
        frame +=
            (i ? "," : "") + requestText(*second, "f" + std::to_string(i), std::to_string(700 + i));
    }
    second->sendText(frame + "]");
    auto f1 = second->waitForReply("f1");
    ASSERT_TRUE(f1);
    ASSERT_TRUE(first->publish(kEvents, {{"marker", 1}}));
    for (std::size_t i = 0; i < 2; ++i) {
        auto text = module.waitForText(i);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find(std::to_string(700 + i)), std::string::npos) << *text;
    }
    auto marker = module.waitForText(2);
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, R"({"marker":1})");
    module.publish(kReplies, replyText(R"("messageId":700,)"));
    auto held = second->waitForReply("f2");
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["successful"], true);
    auto text = module.waitForText(3);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("702"), std::string::npos);
}

// A page at its bound of requests in flight has its next frame held back, and nothing more is
// read from its socket: a frame it sends meanwhile waits there, with no read outstanding when it
// comes, and is still read once the replies free a place.
TEST_F(BayeuxServerTest, AFrameSentWhileReadingIsHeldBackIsReadOnceRepliesFreeAPlace) {
    BayeuxServerOptions options;
    options.maxRequestsInFlight = 1;
    startServer(options);
    auto page = subscribedClient(kReplies);
    BusPeer module(kEvents);
    page->sendText(requestText(*page, "r0", "800"));
    ASSERT_TRUE(module.waitForText(0));
    page->sendText(requestText(*page, "r1", "801"));  // read, then held back
    // Time for r1 to be read and held back, so that r2 comes while nothing reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    page->sendText(requestText(*page, "r2", "802"));
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        module.publish(kReplies, replyText(R"("messageId":)" + std::to_string(799 + i) + ","));
        ASSERT_TRUE(page->waitForReply("r" + std::to_string(i)));
        auto text = module.waitForText(static_cast<std::size_t>(i));
        ASSERT_TRUE(text);
        EXPECT_NE(text->find(std::to_string(800 + i)), std::string::npos) << *text;
    }
}

// Stands in for the module as far as the in-flight bound goes: a request of another session
// than "s" is answered at once with id 0, from the delivery, as the module answers a request
// no handler takes; the others are held until the test answers them.
class ModulePeer {
  public:
    ModulePeer() {
        client_ = ms::createMessageService("ModulePeer", {}).get();
        subscription_ =
            client_
                ->subscribe(kEvents,
                            [this](const ms::JsonMessage& message) {
                                const auto request = Json::parse(message.text());
                                if (request.value("session", "") != "s") {
                                    client_->publish(
                                        kReplies,
                                        connector::common::DataBuffer(
                                            R"({"error":"","messageId":0,"payload":""})"));
                                    return;
                                }
                                std::lock_guard lock(mutex_);
                                held_.push_back(request["messageId"].get<std::uint64_t>());
                                changed_.notify_all();
                            })
                .get();
    }
    ~ModulePeer() { subscription_->close(); }

    // How many held requests have come, once at least `count` have (0 when not in time).
    std::size_t waitForHeld(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return held_.size() >= count; })) {
            ADD_FAILURE() << "the module saw " << held_.size() << " held requests, not " << count;
            return 0;
        }
        return held_.size();
    }
    std::size_t heldCount() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    void answer(std::size_t index) {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = held_.at(index);
        }
        client_->publish(kReplies, connector::common::DataBuffer(replyOf(id)));
    }
    static std::string replyOf(std::uint64_t id) {
        return R"({"error":"","messageId":)" + std::to_string(id) + R"(,"payload":"run )" +
               std::to_string(id) + R"("})";
    }

  private:
    std::shared_ptr<ms::MessageService> client_;
    std::shared_ptr<ms::Subscription> subscription_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> held_;
};

TEST_F(BayeuxServerTest, RepliesWithIdZeroLetNoPageReadPastItsBoundNorSendItsRepliesElsewhere) {
    BayeuxServerOptions options;
    options.maxRequestsInFlight = 4;
    options.requestPatience = std::chrono::minutes(1);  // the held requests count throughout
    startServer(options);
    server_->announceDashboardSession("s");
    auto asker = subscribedClient(kReplies);
    auto other = subscribedClient(kReplies);
    ModulePeer module;

    // 20 long requests, each with a companion no handler takes, in one frame.
    constexpr std::size_t kLong = 20;
    std::string frame = "[";
    for (std::size_t i = 0; i < kLong; ++i) {
        for (const char* session : {"s", "gone"}) {
            const auto id = asker->nextId();
            const auto messageId = std::to_string(i + (session[0] == 's' ? 1000 : 2000));
            frame += std::string(frame.size() > 1 ? "," : "") + R"({"id":")" + id +
                     R"(","channel":"/DashboardUiService/FrontEndEvent","clientId":")" +
                     asker->clientId() + R"(","data":{"messageId":)" + messageId +
                     R"(,"session":")" + session +
                     R"(","serviceClass":"ExecutionService","REST":true,)" +
                     R"("serviceCall":"runAnalysis","servicePayload":{}}})";
        }
    }
    asker->sendText(frame + "]");
    for (std::size_t answered = 0; answered < kLong; ++answered) {
        SCOPED_TRACE(answered);
        const auto expected = std::min(kLong, answered + options.maxRequestsInFlight);
        ASSERT_EQ(module.waitForHeld(expected), expected);
        if (expected < kLong) {
            // Time for the companions' replies to come and, were they credited, let more in.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ASSERT_EQ(module.heldCount(), expected) << "the page read past its bound";
        }
        module.answer(answered);
    }
    for (std::size_t i = 0; i < kLong; ++i) {
        ASSERT_TRUE(asker->waitFor(
            [&](const Json& m) {
                return m.value("channel", "") == kReplies &&
                       m["data"].value("messageId", std::size_t{0}) == 1000 + i;
            },
            "the reply to long request " + std::to_string(i)));
    }
    // The other page got none of the asker's replies, the companions' included.
    other->send({{"id", "x"},
                 {"channel", "/meta/connect"},
                 {"clientId", other->clientId()},
                 {"connectionType", "websocket"},
                 {"advice", {{"timeout", 0}}}});
    ASSERT_TRUE(other->waitForReply("x"));
    EXPECT_EQ(other->countKept([](const Json& m) { return m.value("channel", "") == kReplies; }),
              0u);
}

// A wrong handshake as a guessing client sends it.
std::string wrongHandshake(int n) {
    return R"({"id":")" + std::to_string(n) +
           R"(","channel":"/meta/handshake","version":"1.0","supportedConnectionTypes":)"
           R"(["websocket"],"ext":{"token":"guess-)" +
           std::to_string(n) + R"("}})";
}

std::string batchOf(int first, int count) {
    std::string frame = "[";
    for (int i = first; i < first + count; ++i) {
        frame += (i == first ? "" : ",") + wrongHandshake(i);
    }
    return frame + "]";
}

TEST_F(BayeuxServerTest, TenThousandWrongHandshakesCostABoundedLogAndClosedConnections) {
    BayeuxServerOptions options;
    options.tokenRefusalDelay = std::chrono::milliseconds(20);
    options.tokenRefusalsPerAddress = 8;
    // Past the budget each connection's guess waits for its turn: a short one keeps the test
    // within the budget's interval.
    options.guessInterval = std::chrono::milliseconds(1);
    options.refusalLogInterval = std::chrono::hours(1);  // one burst for the whole test
    startServer(options);
    int code = 0;
    // The refusals a guessing client reads until the server closes the connection.
    const auto refusalsUntilClosed = [&code](WsTestClient& client) {
        std::size_t refusals = 0;
        while (const auto frame = client.readFrame(std::chrono::seconds(20), true)) {
            for (const auto& message : Json::parse(*frame)) {
                refusals += message.value("error", "") == "403::Handshake denied" ? 1 : 0;
            }
        }
        code = 0;
        EXPECT_TRUE(client.waitClosed(std::chrono::seconds(1), &code));
        EXPECT_EQ(code, 1008);
        return refusals;
    };

    // One socket, two frames of 5,000: four are answered, each after a longer wait than the
    // one before, and the socket is closed with 1008; the rest is never handled.
    WsTestClient one;
    ASSERT_EQ(one.open(port_), 101);
    const auto sent = std::chrono::steady_clock::now();
    one.sendText(batchOf(0, 5000));
    one.sendText(batchOf(5000, 5000));
    EXPECT_EQ(refusalsUntilClosed(one), 4u);
    // 20 + 40 ms of back-off at least before the last answer.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(60));

    // Many connections from one address, 100 guesses each: past the address's budget of 8
    // (4 of them spent above) each is closed at its first refusal.
    constexpr int kConnections = 100;
    std::size_t answered = 0;
    for (int c = 0; c < kConnections; ++c) {
        SCOPED_TRACE("connection " + std::to_string(c));
        WsTestClient guesser;
        ASSERT_EQ(guesser.open(port_), 101);
        guesser.sendText(batchOf(10000 + 100 * c, 100));
        const auto got = refusalsUntilClosed(guesser);
        EXPECT_EQ(got, c == 0 ? 4u : 1u);
        answered += got;
    }
    server_->stop();  // writes what the refusal log still counts

    // What the program writes (INFO and above): the burst's first refusal in full and one
    // summary that counts every other.
    std::vector<std::string> lines;
    for (const auto& record : log_->records()) {
        if (record.level != "DEBUG") {
            lines.push_back(record.text);
        }
    }
    ASSERT_LE(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(logContains("Refused a handshake from 127.0.0.1:"));
    EXPECT_TRUE(logContains(std::to_string(4 + answered - 1) + " more refusals"))
        << ::testing::PrintToString(lines);
}

TEST_F(BayeuxServerTest, AReplyOverTheSendBoundBecomesAnErrorReplyAndThePageGoesOn) {
    BayeuxServerOptions options;
    options.maxQueuedBytes = 64 * 1024;
    startServer(options);
    auto page = subscribedClient(kReplies);
    BusPeer module(kEvents);
    const auto replyTo = [&](int messageId) {
        return page->waitFor(
            [&](const Json& m) {
                return m.value("channel", "") == kReplies && m["data"].is_object() &&
                       m["data"].value("messageId", 0) == messageId;
            },
            "the reply to " + std::to_string(messageId));
    };
    for (const int messageId : {41, 42}) {
        const auto id = page->nextId();
        page->sendText(requestText(*page, id, std::to_string(messageId)));
        ASSERT_TRUE(page->waitForReply(id));
        ASSERT_TRUE(module.waitForText(static_cast<std::size_t>(messageId - 41)));
    }

    module.publish(kReplies, replyText(R"("messageId":41,)", std::string(100 * 1024, 'x')));
    const auto error = replyTo(41);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["data"]["payload"], "");
    const auto what = Json::parse((*error)["data"]["error"].get<std::string>())["what"];
    EXPECT_NE(what.get<std::string>().find("too large"), std::string::npos) << what;
    EXPECT_NE(what.get<std::string>().find("65536"), std::string::npos) << what;
    EXPECT_TRUE(logContains("an error for a reply of"));

    // The page's session stays, and its next reply comes as usual.
    module.publish(kReplies, replyText(R"("messageId":42,)", "small"));
    const auto next = replyTo(42);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["data"]["payload"], "small");
    EXPECT_EQ(server_->clientCount(), 1u);
    EXPECT_FALSE(logContains("overflowed"));
}

TEST_F(BayeuxServerTest, TheLogNamesAPageByADigestNeverByItsClientId) {
    BayeuxServerOptions options;
    options.maxSubscriptionsPerPage = 1;
    options.maxOperationsInFlight = 1;
    options.maxInterval = std::chrono::milliseconds(500);
    startServer(options);
    auto page = subscribedClient(kReplies);
    const auto clientId = page->clientId();
    BusPeer module(kEvents);
    // Each of these logs the page: a refused subscription, a refused operation, a refused
    // takeover, the page coming back, its expiry.
    ASSERT_TRUE(page->subscribe(kEvents));
    for (const auto* id : {"op1", "op2"}) {
        page->sendText(R"({"id":")" + std::string(id) +
                       R"(","channel":"/DashboardUiService/FrontEndEvent","clientId":")" +
                       clientId + R"(","data":{"messageId":)" + (id[2] == '1' ? "1" : "2") +
                       R"(,"REST":false}})");
        ASSERT_TRUE(page->waitForReply(id));
    }
    WsTestClient intruder;
    ASSERT_EQ(intruder.open(port_), 101);
    intruder.useClientId(clientId);
    ASSERT_TRUE(intruder.connect(0));
    page.reset();
    orlix::testing::pumpUntil([&] { return server_->connectionCount() == 1; }, "the drop");
    WsTestClient back;
    ASSERT_EQ(back.open(port_), 101);
    back.useClientId(clientId);
    ASSERT_TRUE(back.connect(0, {{"token", kToken}}));
    orlix::testing::pumpUntil([&] { return server_->clientCount() == 0; }, "the expiry",
                              std::chrono::seconds(30));
    server_->stop();

    const auto tag = orlix::bridge::clientTag(clientId);
    std::size_t naming = 0;
    for (const auto& record : log_->records()) {
        EXPECT_EQ(record.text.find(clientId), std::string::npos) << record.text;
        naming += record.text.find(tag) != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(naming, 4u) << "the lines about the page name it by its digest";
}

TEST_F(BayeuxServerTest, APageRunsAtMostItsBoundOfOperations) {
    BayeuxServerOptions options;
    options.maxOperationsInFlight = 1;
    startServer(options);
    auto page = subscribedClient(kReplies);
    ASSERT_TRUE(page->subscribe(kEvents));
    BusPeer module(kEvents);
    const auto startOperation = [&](const std::string& id, int messageId) {
        auto text = requestText(*page, id, std::to_string(messageId));
        text.replace(text.find(R"("REST":true)"), 11, R"("REST":false)");
        page->sendText(text);
        return page->waitForReply(id);
    };
    auto first = startOperation("o1", 900);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["successful"], true);
    auto refused = startOperation("o2", 901);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"], "429::Too many operations in flight");
    // A REST request is not an operation.
    page->sendText(requestText(*page, "r1", "902"));
    auto rest = page->waitForReply("r1");
    ASSERT_TRUE(rest);
    EXPECT_EQ((*rest)["successful"], true);
    // The first operation's result ends it; the page may start another.
    module.publish(
        kEvents,
        R"({"eventName":"operationResult","eventPayload":{"messageId":900,"payload":"{}"}})");
    ASSERT_TRUE(page->waitFor(
        [](const Json& m) { return m.value("channel", "") == kEvents && m.contains("data"); },
        "the operationResult event"));
    auto next = startOperation("o3", 903);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["successful"], true);
    EXPECT_TRUE(logContains("Too many operations in flight"));
}

// ---- the stop: each page's own messages first, then a close frame after the grace ----

// A data message named for the stop's tests: "big", "b<n>" (a broad event), "result" (an
// operation's outcome), "reply".
std::string labelOf(const Json& data) {
    if (data.contains("big")) {
        return "big";
    }
    const auto name = data.value("eventName", "");
    if (name == "tick") {
        return "b" + std::to_string(data["n"].get<int>());
    }
    if (name == "operationResult") {
        return "result";
    }
    return data.contains("messageId") ? "reply" : data.dump();
}

// The data messages a page gets until its socket closes, named, and the close code.
struct UntilClosed {
    std::vector<std::string> labels;
    int code = 0;
};

UntilClosed readUntilClosed(WsTestClient& page) {
    UntilClosed seen;
    const auto keep = [&](const Json& message) {
        if (message.contains("data")) {
            seen.labels.push_back(labelOf(message["data"]));
        }
    };
    for (const auto& message : page.takeKept([](const Json&) { return true; })) {
        keep(message);
    }
    while (auto frame = page.readFrame(WsTestClient::kTimeout, true)) {
        for (const auto& message : Json::parse(*frame)) {
            keep(message);
        }
    }
    page.waitClosed(WsTestClient::kTimeout, &seen.code);
    return seen;
}

// The first `count` data messages a page gets while the server runs, named.
std::vector<std::string> readLabels(WsTestClient& page, std::size_t count) {
    std::vector<std::string> labels;
    while (labels.size() < count) {
        auto message = page.waitFor([](const Json& m) { return m.contains("data"); },
                                    "data message " + std::to_string(labels.size()));
        if (!message) {
            break;
        }
        labels.push_back(labelOf((*message)["data"]));
    }
    return labels;
}

std::string tickText(int n) {
    return R"({"eventName":"tick","n":)" + std::to_string(n) + "}";
}

std::vector<std::string> ticks(int from, int to) {
    std::vector<std::string> labels;
    for (int n = from; n < to; ++n) {
        labels.push_back("b" + std::to_string(n));
    }
    return labels;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Pages whose sockets hold back what is queued for them: they read nothing until the test
// reads, and a big event first fills what the kernel buffers, so that its frame is still being
// written when the rest is queued behind it.
class BayeuxStopTest : public BayeuxServerTest {
  protected:
    static constexpr int kOperation = 900;
    static constexpr int kRequest = 901;

    void startStoppable(std::chrono::milliseconds grace, std::chrono::milliseconds closeBound) {
        BayeuxServerOptions options;
        options.stopGrace = grace;
        options.stopCloseBound = closeBound;
        options.maxQueuedBytes = 64 * 1024 * 1024;
        options.maxInterval = std::chrono::minutes(10);
        startServer(options);
    }

    std::unique_ptr<WsTestClient> slowPage(bool acknowledged) {
        auto page = std::make_unique<WsTestClient>();
        WsTestClient::Options small;
        small.receiveBufferBytes = 4096;
        EXPECT_EQ(page->open(port_, small), 101);
        if (acknowledged) {
            EXPECT_TRUE(page->handshake(kToken, {{"ack", true}}));
        } else {
            EXPECT_TRUE(page->join(kToken));
        }
        EXPECT_TRUE(page->subscribe(kReplies));
        EXPECT_TRUE(page->subscribe(kEvents));
        return page;
    }

    // `page` starts an operation and asks a REST request; the module sees both.
    void askOperationAndRequest(WsTestClient& page, BusPeer& module) {
        auto operation = requestText(page, "op", std::to_string(kOperation));
        operation.replace(operation.find(R"("REST":true)"), 11, R"("REST":false)");
        page.sendText(operation);
        ASSERT_TRUE(page.waitForReply("op"));
        page.sendText(requestText(page, "rest", std::to_string(kRequest)));
        ASSERT_TRUE(page.waitForReply("rest"));
        ASSERT_TRUE(module.waitForText(0));
        ASSERT_TRUE(module.waitForText(1));
    }

    static void publishBig(BusPeer& module) {
        // More than the kernel holds for a socket (4 MiB send buffer at most here), so that
        // its write is still under way while the page reads nothing.
        module.publish(kEvents, R"({"big":")" + std::string(12 * 1024 * 1024, 'x') + R"("})");
    }

    // Waits until the server's thread has handed out every publication so far: a page that
    // reads has its last. (What still waits for that thread when the grace ends goes only to
    // the page whose own it is.)
    void waitUntilHandedOut(int lastTick) {
        probe_->waitFor(
            [&](const Json& m) {
                return m.contains("data") && m["data"].value("n", -1) == lastTick;
            },
            "the last tick at the probe", std::chrono::seconds(30));
        probe_.reset();
    }

    static void publishResult(BusPeer& module) {
        module.publish(kEvents, R"({"eventName":"operationResult","eventPayload":{"messageId":)" +
                                    std::to_string(kOperation) + R"(,"payload":"{}"}})");
    }

    void stopInBackground() {
        stopper_ = std::thread([this] {
            stopCalled_ = std::chrono::steady_clock::now();
            stopping_ = true;
            server_->stop();
            stopped_ = true;
        });
    }

    void TearDown() override {
        if (stopper_.joinable()) {
            stopper_.join();
        }
        BayeuxServerTest::TearDown();
    }

    std::unique_ptr<WsTestClient> probe_;
    std::thread stopper_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopped_{false};
    std::chrono::steady_clock::time_point stopCalled_;
};

TEST_F(BayeuxStopTest, APagesOwnRepliesAndResultsGoBeforeTheBroadEventsQueuedForIt) {
    struct Row {
        const char* name;
        bool acknowledged;
        bool stop;
        std::vector<std::string> owner;  // what the page that asked gets
    };
    // Published: big, b0..b99, the operation's result, b100..b199, the reply, b200..b299.
    const auto published =
        joined({{"big"}, ticks(0, 100), {"result"}, ticks(100, 200), {"reply"}, ticks(200, 300)});
    const std::vector<Row> rows = {
        // The big event's frame is in flight at the stop; what waits behind it is reordered.
        {"at the stop", false, true, joined({{"big", "result", "reply"}, ticks(0, 300)})},
        {"while running, in publication order", false, false, published},
        // No connect is held: nothing is in a batch yet, and it goes out as the session ends;
        // the broad events stop at the first past the stop's allowance, the big one.
        {"at the stop, with acknowledgements", true, true, {"result", "reply"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        startStoppable(std::chrono::seconds(30), std::chrono::seconds(10));
        BusPeer module(kEvents);
        auto owner = slowPage(row.acknowledged);
        auto other = slowPage(false);
        probe_ = subscribedClient(kEvents);
        askOperationAndRequest(*owner, module);
        publishBig(module);
        for (int n = 0; n < 300; ++n) {
            if (n == 100) {
                publishResult(module);
            }
            if (n == 200) {
                module.publish(kReplies,
                               replyText(R"("messageId":)" + std::to_string(kRequest) + ","));
            }
            module.publish(kEvents, tickText(n));
        }
        waitUntilHandedOut(299);
        auto elsewhere = published;
        std::erase(elsewhere, "reply");
        if (row.stop) {
            stopInBackground();
            orlix::testing::pumpUntil([&] { return stopping_.load(); }, "the stop's start");
            const auto ownerSaw = readUntilClosed(*owner);
            EXPECT_EQ(ownerSaw.labels, row.owner);
            EXPECT_EQ(ownerSaw.code, 1001);
            // Only the page's own messages move: another page gets the result in its place.
            const auto otherSaw = readUntilClosed(*other);
            EXPECT_EQ(otherSaw.labels, elsewhere);
            EXPECT_EQ(otherSaw.code, 1001);
            stopper_.join();
        } else {
            EXPECT_EQ(readLabels(*owner, row.owner.size()), row.owner);
            EXPECT_EQ(readLabels(*other, elsewhere.size()), elsewhere);
        }
        owner.reset();
        other.reset();
        server_.reset();
        stopping_ = false;
    }
}

TEST_F(BayeuxStopTest, AfterTheGraceAPageThatReadsLateGetsItsOwnResultThen1001) {
    constexpr auto kGrace = std::chrono::milliseconds(300);
    startStoppable(kGrace, std::chrono::seconds(30));
    BusPeer module(kEvents);
    auto page = slowPage(false);
    probe_ = subscribedClient(kEvents);
    askOperationAndRequest(*page, module);
    publishBig(module);
    for (int n = 0; n < 2000; ++n) {
        if (n == 1000) {
            publishResult(module);
        }
        module.publish(kEvents, tickText(n));
    }
    waitUntilHandedOut(1999);
    stopInBackground();
    orlix::testing::pumpUntil([&] { return stopping_.load(); }, "the stop's start");
    // The page reads nothing until well after the grace, which counts from the call.
    std::this_thread::sleep_until(stopCalled_ + kGrace + std::chrono::milliseconds(1500));
    const auto seen = readUntilClosed(*page);
    // The frame in flight goes out whole, then what of the page's own still waits, then the
    // close frame: the broad events queued behind that frame are dropped at the grace's end.
    EXPECT_EQ(seen.labels, (std::vector<std::string>{"big", "result"}));
    EXPECT_EQ(seen.code, 1001);
    stopper_.join();
    EXPECT_EQ(server_->connectionCount(), 0u);
}

TEST_F(BayeuxStopTest, APageThatNeverReadsIsTornDownAtTheCloseBound) {
    startStoppable(std::chrono::milliseconds(200), std::chrono::milliseconds(300));
    BusPeer module(kEvents);
    auto page = slowPage(false);
    publishBig(module);
    server_->stop();  // returns although the page never reads its frame
    EXPECT_EQ(server_->connectionCount(), 0u);
    EXPECT_TRUE(logContains("Tore down 1 connections still open at the end of the stop"));
}

TEST(BayeuxServerOptionsTest, StartRefusesAnEmptyToken) {
    BayeuxServer server(BayeuxServerOptions{});
    EXPECT_THROW(server.start(), std::invalid_argument);
}

}  // namespace

// A publication the bus is still taking when the stop begins is answered before the close: the
// page learns its request went out.
TEST_F(BayeuxServerTest, TheStopWaitsForTheAnswerToAPublicationTheBusIsStillTaking) {
    BayeuxServerOptions options;
    options.stopGrace = std::chrono::seconds(5);
    startServer(options);
    auto page = subscribedClient(kReplies);
    HeldBusPeer slowPeer(kEvents);
    const auto id = page->nextId();
    page->send({{"channel", kEvents},
                {"clientId", page->clientId()},
                {"id", id},
                {"data", {{"marker", 1}}}});
    ASSERT_TRUE(slowPeer.waitUntilHeld()) << "the publication did not reach the bus";
    slowPeer.releaseAfter(std::chrono::milliseconds(200));
    server_->stop();
    const auto reply = page->waitForReply(id);
    ASSERT_TRUE(reply) << "the publication's answer was lost at the stop";
    EXPECT_TRUE(reply->value("successful", false)) << reply->dump();
    int code = 0;
    EXPECT_TRUE(page->waitClosed(std::chrono::seconds(10), &code));
    EXPECT_EQ(code, 1001);
}

// A page that subscribes to the replies and asks in the same frame gets its answer: the
// request goes to the bus only once the subscription that carries its reply is in place.
TEST_F(BayeuxServerTest, ARequestSentWithTheSubscriptionForItsReplyIsAnswered) {
    startServer();
    auto answering = ms::createMessageService("AnsweringBusPeer", {}).get();
    auto subscription =
        answering
            ->subscribe(kEvents,
                        [&answering](const ms::JsonMessage& message) {
                            const auto request = Json::parse(message.text(), nullptr, false);
                            if (request.is_object() && request.contains("messageId")) {
                                answering->publish(
                                    kReplies,
                                    connector::common::DataBuffer(replyText(
                                        R"("messageId":)" + request["messageId"].dump() + ",")));
                            }
                        })
            .get();
    // A few pages, each the first to want the replies since the last one left.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("page " + std::to_string(round));
        WsTestClient page;
        ASSERT_EQ(page.open(port_), 101);
        ASSERT_TRUE(page.join(kToken));
        page.sendText(R"([{"id":"s","channel":"/meta/subscribe","clientId":")" + page.clientId() +
                      R"(","subscription":"/DashboardUiService/FrontEndResponse"},)" +
                      requestText(page, "p", std::to_string(100 + round)) + "]");
        const auto reply = page.waitFor(
            [round](const Json& m) {
                return m.value("channel", "") == kReplies &&
                       m["data"].value("messageId", 0) == 100 + round;
            },
            "the reply to the request sent with the subscription");
        EXPECT_TRUE(reply);
        // The session ends, and with it the bridge's wish for the replies.
        page.send({{"id", "d"}, {"channel", "/meta/disconnect"}, {"clientId", page.clientId()}});
        EXPECT_TRUE(page.waitForReply("d"));
    }
    subscription->close();
}

// An event too large for a page's queue reaches no page, is logged once, and ends no page's
// session; the events after it come as usual.
TEST_F(BayeuxServerTest, AnEventOverTheSendBoundIsDroppedOnceForAllAndThePagesGoOn) {
    BayeuxServerOptions options;
    options.maxQueuedBytes = 64 * 1024;
    startServer(options);
    auto a = subscribedClient(kEvents);
    auto b = subscribedClient(kEvents);
    BusPeer module(kReplies);
    module.publish(kEvents,
                   R"({"eventName":"big","text":")" + std::string(100 * 1024, 'x') + R"("})");
    module.publish(kEvents, R"({"eventName":"after"})");
    for (auto* page : {a.get(), b.get()}) {
        ASSERT_TRUE(page->waitFor(
            [](const Json& m) {
                return m.value("channel", "") == kEvents && m["data"].is_object() &&
                       m["data"].value("eventName", "") == "after";
            },
            "the event after the large one"));
        EXPECT_EQ(page->countKept([](const Json& m) {
            return m["data"].is_object() && m["data"].value("eventName", "") == "big";
        }),
                  0U);
    }
    EXPECT_EQ(server_->clientCount(), 2U);
    EXPECT_EQ(recordsContaining("Sent no page an event of"), 1U);
    EXPECT_FALSE(logContains("overflowed"));
}

// An acknowledging page gets its messages in the answers to its held connect, and sends its
// next connect only once it has one: the replies to a batch of its requests, coming one after
// another, go in one answer rather than one a round trip.
TEST_F(BayeuxServerTest, TheRepliesToABatchOfRequestsGoInOneConnectAnswer) {
    startServer();
    WsTestClient page;
    ASSERT_EQ(page.open(port_), 101);
    ASSERT_TRUE(page.handshake(kToken, {{"ack", true}}));
    ASSERT_TRUE(page.subscribe(kReplies));
    BusPeer module(kEvents);
    auto answer = page.connect(0, {{"ack", 0}, {"token", kToken}});
    ASSERT_TRUE(answer);
    auto batch = (*answer)["ext"].value("ack", std::int64_t{0});

    // The replies come as fast as the bus carries them, but a loaded machine may still hold
    // the publisher up between two for longer than the server gathers: one round of three
    // must show it.
    int together = 0;
    for (int round = 0; round < 3 && together == 0; ++round) {
        const int first = 10 * (round + 1);
        std::string requests = "[";
        std::vector<std::string> ids;
        for (int i = 0; i < 3; ++i) {
            ids.push_back(page.nextId());
            requests += (i ? "," : "") + requestText(page, ids.back(), std::to_string(first + i));
        }
        page.sendText(requests + "]");
        for (const auto& id : ids) {
            ASSERT_TRUE(page.waitForReply(id));
        }
        ASSERT_TRUE(module.waitForText(static_cast<std::size_t>(3 * round + 2)));
        const auto connectId = "c" + std::to_string(round);
        page.send({{"id", connectId},
                   {"channel", "/meta/connect"},
                   {"clientId", page.clientId()},
                   {"connectionType", "websocket"},
                   {"advice", {{"timeout", 5000}}},
                   {"ext", {{"ack", batch}, {"token", kToken}}}});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the connect is held
        for (int i = 0; i < 3; ++i) {
            module.publish(kReplies,
                           replyText(R"("messageId":)" + std::to_string(first + i) + ","));
        }
        const auto ofThisRound = [first](const Json& m) {
            const auto id =
                m.value("channel", "") == kReplies ? m["data"].value("messageId", 0) : 0;
            return id >= first && id < first + 3;
        };
        std::size_t inTheAnswer = 0;
        for (bool answered = false; !answered;) {
            const auto frame = page.readFrame();
            ASSERT_TRUE(frame) << "no answer to the held connect";
            for (const auto& message : Json::parse(*frame)) {
                inTheAnswer += ofThisRound(message) ? 1 : 0;
                if (message.value("id", "") == connectId) {
                    answered = true;
                    batch = message["ext"].value("ack", batch);
                }
            }
        }
        together += inTheAnswer == 3 ? 1 : 0;
        // What the answer did not carry comes with the next connects, before the next round.
        for (std::size_t got = inTheAnswer; got < 3;) {
            answer = page.connect(1000, {{"ack", batch}, {"token", kToken}});
            ASSERT_TRUE(answer);
            batch = (*answer)["ext"].value("ack", batch);
            got += page.takeKept(ofThisRound).size();
        }
    }
    EXPECT_GT(together, 0) << "each reply took an answer of its own";
}

// The long-polling transport against the real server: requests POSTed as raw HTTP, so that
// the refused ones go out exactly as written, and the rules a page's session keeps whichever
// transport it is on (held connects, acknowledgements across a dropped request, the takeover
// rule, the stop).
#include <gtest/gtest.h>

#include <thread>

#include "HeldBusPeer.hpp"
#include "RawConnection.hpp"
#include "WsTestClient.hpp"
#include "bridge/BayeuxServer.hpp"
#include "connector/message_service/MessageService.hpp"
#include "support/HostTest.hpp"

namespace {

using orlix::bridge::BayeuxServer;
using orlix::bridge::BayeuxServerOptions;
using orlix::testing::HeldBusPeer;
using orlix::testing::RawConnection;
using orlix::testing::WsTestClient;
using Json = nlohmann::json;
namespace ms = connector::message_service;

constexpr const char* kToken = "long-polling-token";
constexpr const char* kEvents = "/DashboardUiService/FrontEndEvent";
constexpr const char* kReplies = "/DashboardUiService/FrontEndResponse";
constexpr std::size_t kMaxBody = 8 * 1024;
constexpr std::size_t kMaxMessages = 5;

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    Json batch() const { return Json::parse(body, nullptr, false); }
};

// The answer on `connection` to a request sent before: its head, then its body to the end.
Answer readAnswer(RawConnection& connection) {
    Answer answer;
    answer.status = connection.readResponseHead(&answer.head);
    const auto rest = connection.readUntilClosed();
    answer.body = rest;
    return answer;
}

std::string postRequest(std::uint16_t port, const std::string& body,
                        const std::string& fields = "Content-Type: application/json\r\n",
                        const std::string& path = "/cometd") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A bus client that publishes events and answers nothing.
class BusPeer {
  public:
    BusPeer() : client_(ms::createMessageService("LongPollingBusPeer", {}).get()) {}
    void publish(const std::string& channel, const std::string& text) {
        auto done = client_->publish(channel, connector::common::DataBuffer(text));
        ASSERT_TRUE(done.waitFor(std::chrono::seconds(10)));
        done.get();
    }

  private:
    std::shared_ptr<ms::MessageService> client_;
};

class LongPollingTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        BayeuxServerOptions options;
        options.token = kToken;
        options.maxFrameBytes = kMaxBody;
        options.maxMessagesPerFrame = kMaxMessages;
        server_ = std::make_unique<BayeuxServer>(options);
        port_ = server_->start();
    }
    void TearDown() override {
        server_.reset();
        HostTest::TearDown();
    }

    Answer post(const Json& batch) { return postRaw(postRequest(port_, batch.dump())); }
    Answer postRaw(const std::string& request) {
        RawConnection connection;
        EXPECT_TRUE(connection.openAndConnect(port_));
        connection.send(request);
        return readAnswer(connection);
    }
    // Sends `batch` on a connection of its own (from `source`, an address of this machine) and
    // leaves its answer to be read.
    std::unique_ptr<RawConnection> postLater(const Json& batch,
                                             const std::string& source = "127.0.0.1") {
        auto connection = std::make_unique<RawConnection>();
        EXPECT_TRUE(connection->open() && connection->bindSource(source) &&
                    connection->connect(port_));
        connection->send(postRequest(port_, batch.dump()));
        return connection;
    }
    void restartWith(BayeuxServerOptions options) {
        options.token = kToken;
        server_.reset();
        server_ = std::make_unique<BayeuxServer>(options);
        port_ = server_->start();
    }

    static Json handshake(const Json& ext) {
        return Json::array({{{"channel", "/meta/handshake"},
                             {"version", "1.0"},
                             {"supportedConnectionTypes", {"long-polling"}},
                             {"ext", ext}}});
    }
    // A page's session on long-polling, subscribed to the events; with acknowledgements.
    std::string joinedClient() {
        const auto reply = post(handshake({{"token", kToken}, {"ack", true}})).batch();
        EXPECT_TRUE(reply.is_array() && reply[0].value("successful", false)) << reply.dump();
        const std::string clientId = reply[0].value("clientId", "");
        const auto subscribed =
            post(message(clientId, "/meta/subscribe", {{"subscription", kEvents}})).batch();
        EXPECT_TRUE(subscribed[0].value("successful", false)) << subscribed.dump();
        return clientId;
    }
    static Json message(const std::string& clientId, const std::string& channel, Json members,
                        bool withToken = true) {
        members["channel"] = channel;
        members["clientId"] = clientId;
        if (withToken) {
            members["ext"]["token"] = kToken;
        }
        return Json::array({members});
    }
    static Json connect(const std::string& clientId, int ack, int timeout = 30000) {
        return message(clientId, "/meta/connect",
                       {{"connectionType", "long-polling"},
                        {"advice", {{"timeout", timeout}}},
                        {"ext", {{"ack", ack}}}});
    }
    // The messages of `batch` on `channel`.
    static std::vector<Json> on(const Json& batch, const std::string& channel) {
        std::vector<Json> found;
        for (const auto& m : batch) {
            if (m.value("channel", "") == channel) {
                found.push_back(m);
            }
        }
        return found;
    }

    std::unique_ptr<BayeuxServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(LongPollingTest, RequestsThatBreakTheRulesAreRefused) {
    const auto handshakeText = handshake({{"token", kToken}}).dump();
    struct Row {
        std::string name;
        std::string fields;
        std::string body;
        int status;
        std::string error;  // in the Bayeux answer, for a 200
    };
    std::string tooMany = "[";
    for (std::size_t i = 0; i <= kMaxMessages; ++i) {
        tooMany += (i == 0 ? "" : ",") + std::string(R"({"channel":"/meta/connect"})");
    }
    tooMany += "]";
    const std::vector<Row> rows = {
        {"plain text", "Content-Type: text/plain\r\n", handshakeText, 415, ""},
        {"a form", "Content-Type: application/x-www-form-urlencoded\r\n", handshakeText, 415, ""},
        {"a multipart form", "Content-Type: multipart/form-data; boundary=x\r\n", handshakeText,
         415, ""},
        {"no content type", "", handshakeText, 415, ""},
        {"JSON with a charset, in capitals", "Content-Type: Application/JSON; charset=UTF-8\r\n",
         handshakeText, 200, ""},
        {"another site's page", "Content-Type: application/json\r\nOrigin: http://evil.example\r\n",
         handshakeText, 403, ""},
        {"another local port's page",
         "Content-Type: application/json\r\nOrigin: http://127.0.0.1:1\r\n", handshakeText, 403,
         ""},
        {"the server's own page",
         "Content-Type: application/json\r\nOrigin: http://127.0.0.1:" + std::to_string(port_) +
             "\r\n",
         handshakeText, 200, ""},
        {"a cookie instead of the token",
         "Content-Type: application/json\r\nCookie: token=" + std::string(kToken) + "\r\n",
         handshake(Json::object()).dump(), 200, "403::Handshake denied"},
        {"a wrong token", "Content-Type: application/json\r\n",
         handshake({{"token", "wrong"}}).dump(), 200, "403::Handshake denied"},
        {"a body over the bound", "Content-Type: application/json\r\n",
         std::string(kMaxBody + 1, ' '), 413, ""},
        {"more messages than a batch may hold", "Content-Type: application/json\r\n", tooMany, 200,
         "400::Too many messages in one frame"},
        {"not JSON", "Content-Type: application/json\r\n", "[{", 200, "400::Message is not JSON"},
        {"callback-polling only", "Content-Type: application/json\r\n",
         R"([{"channel":"/meta/handshake","version":"1.0","supportedConnectionTypes":["callback-polling"],"ext":{"token":")" +
             std::string(kToken) + R"("}}])",
         200, "406::Unsupported connection types"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto answer = postRaw(postRequest(port_, row.body, row.fields));
        EXPECT_EQ(answer.status, row.status) << answer.head;
        if (row.status != 200) {
            continue;
        }
        EXPECT_NE(answer.head.find("Cache-Control: no-store"), std::string::npos) << answer.head;
        EXPECT_NE(answer.head.find("Content-Type: application/json"), std::string::npos);
        const auto batch = answer.batch();
        ASSERT_TRUE(batch.is_array() && !batch.empty()) << answer.body;
        if (row.error.empty()) {
            EXPECT_TRUE(batch[0].value("successful", false)) << answer.body;
            EXPECT_EQ(batch[0]["supportedConnectionTypes"], Json({"long-polling", "websocket"}));
        } else {
            EXPECT_EQ(batch[0].value("error", ""), row.error) << answer.body;
        }
    }
}

TEST_F(LongPollingTest, RequestsGoToTheBayeuxPathOrAMetaChannelsNameBelowIt) {
    const auto body = handshake({{"token", kToken}}).dump();
    const std::string json = "Content-Type: application/json\r\n";
    for (const auto& [path, status] :
         std::vector<std::pair<std::string, int>>{{"/cometd", 200},
                                                  {"/cometd/", 200},
                                                  {"/cometd/handshake", 200},
                                                  {"/cometd/connect?x=1", 200},
                                                  {"/cometd/other", 405},
                                                  {"/cometd/handshake/more", 405},
                                                  {"/cometdx", 405},
                                                  {"/", 405}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(postRaw(postRequest(port_, body, json, path)).status, status);
    }
}

TEST_F(LongPollingTest, ARequestWithTheClientIdIsThePagesWithoutTheTokenButNotWithAWrongOne) {
    // The clientId is what a request of the page carries: the token went with the handshake.
    const auto clientId = joinedClient();
    auto wrong = message(clientId, "/meta/subscribe", {{"subscription", kReplies}}, false);
    wrong[0]["ext"]["token"] = "wrong";
    const auto refused = post(wrong).batch();
    EXPECT_EQ(refused[0].value("error", ""), "402::Unknown client") << refused.dump();

    const auto subscribed =
        post(message(clientId, "/meta/subscribe", {{"subscription", kReplies}}, false)).batch();
    EXPECT_TRUE(subscribed[0].value("successful", false)) << subscribed.dump();
    const auto connected = post(message(clientId, "/meta/connect",
                                        {{"connectionType", "long-polling"},
                                         {"advice", {{"timeout", 0}}},
                                         {"ext", {{"ack", 0}}}},
                                        false))
                               .batch();
    EXPECT_TRUE(on(connected, "/meta/connect").at(0).value("successful", false))
        << connected.dump();
    // Another id is no page's, token or not.
    const auto unknown = post(connect("not-a-client-id", 0, 0)).batch();
    EXPECT_EQ(unknown[0].value("error", ""), "402::Unknown client") << unknown.dump();
}

TEST_F(LongPollingTest, AHeldConnectCarriesWhatArrivesAndAPublishGoesOnASecondRequest) {
    const auto clientId = joinedClient();
    const auto first = post(connect(clientId, 0, 0)).batch();
    const int ack = on(first, "/meta/connect").at(0)["ext"].value("ack", -1);

    auto held = postLater(connect(clientId, ack));
    // While the connect is held, a publication on a second request is answered at once.
    const auto published =
        post(message(clientId, kEvents, {{"data", {{"messageId", 7}}}, {"id", "p1"}})).batch();
    ASSERT_EQ(published.size(), 1U) << published.dump();
    EXPECT_EQ(published[0].value("id", ""), "p1");
    EXPECT_TRUE(published[0].value("successful", false));

    BusPeer bus;
    bus.publish(kEvents, R"({"event":"hello"})");
    const auto answer = readAnswer(*held);
    const auto batch = answer.batch();
    const auto events = on(batch, kEvents);
    ASSERT_FALSE(events.empty()) << answer.body;
    EXPECT_TRUE(on(batch, "/meta/connect").at(0).value("successful", false)) << answer.body;
}

TEST_F(LongPollingTest, WhatADroppedRequestCarriedComesAgainWithTheNextConnectOnce) {
    const auto clientId = joinedClient();
    const auto first = post(connect(clientId, 0, 0)).batch();
    const int ack = on(first, "/meta/connect").at(0)["ext"].value("ack", -1);

    auto held = postLater(connect(clientId, ack));
    BusPeer bus;
    bus.publish(kEvents, R"({"n":1})");
    // The page never reads the answer: its connection drops with it.
    std::string head;
    ASSERT_EQ(held->readResponseHead(&head), 200);
    held.reset();
    bus.publish(kEvents, R"({"n":2})");

    std::vector<int> seen;
    int lastAck = ack;
    for (int round = 0; round < 10 && seen.size() < 2; ++round) {
        const auto batch = post(connect(clientId, lastAck, 1000)).batch();
        for (const auto& event : on(batch, kEvents)) {
            seen.push_back(event["data"].value("n", 0));
        }
        lastAck = on(batch, "/meta/connect").at(0)["ext"].value("ack", lastAck);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    // Acknowledged: nothing comes twice.
    const auto after = post(connect(clientId, lastAck, 0)).batch();
    EXPECT_TRUE(on(after, kEvents).empty()) << after.dump();
}

TEST_F(LongPollingTest, APageIsTakenUpByItsClientIdOnlyWhileNoRequestOrSocketHoldsIt) {
    const auto clientId = joinedClient();
    auto held = postLater(connect(clientId, 0, 2000));
    // Give the server time to read it: while it is held, even the token takes nothing over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WsTestClient socket;
    ASSERT_EQ(socket.open(port_), 101);
    socket.useClientId(clientId);
    const auto refused = socket.connect(0, {{"token", kToken}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("error", ""), "402::Unknown client") << refused->dump();

    const auto answer = readAnswer(*held);  // its hold ends, and no request is open
    ASSERT_EQ(answer.status, 200);
    // A change of transport: the clientId alone moves the session to the WebSocket.
    const auto moved = socket.connect(0);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->value("successful", false)) << moved->dump();
    // Now the socket holds it: a request with the clientId and the token is no page's.
    const auto intruder = post(connect(clientId, 0, 0)).batch();
    EXPECT_EQ(intruder.at(0).value("error", ""), "402::Unknown client") << intruder.dump();
    const auto still = socket.connect(0);
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->value("successful", false)) << still->dump();
}

TEST_F(LongPollingTest, AtTheStopAHeldConnectIsAnsweredAtOnceWithTheAdviceToHandshake) {
    const auto clientId = joinedClient();
    auto held = postLater(connect(clientId, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread stopping([this] { server_->stop(); });
    const auto answer = readAnswer(*held);
    stopping.join();
    const auto replies = on(answer.batch(), "/meta/connect");
    ASSERT_EQ(replies.size(), 1U) << answer.body;
    EXPECT_FALSE(replies[0].value("successful", true));
    EXPECT_EQ(replies[0]["advice"].value("reconnect", ""), "handshake") << answer.body;
}

// A publication open at the stop is answered with its reply, even while the bus's other
// subscribers are still busy with it past the grace; and the stop ends.
TEST_F(LongPollingTest, AtTheStopAnOpenPublishIsAnsweredWithItsReply) {
    BayeuxServerOptions options;
    options.stopGrace = std::chrono::milliseconds(600);
    options.stopCloseBound = std::chrono::milliseconds(300);
    restartWith(options);
    const auto clientId = joinedClient();

    HeldBusPeer slowPeer(kEvents);
    auto open = postLater(message(clientId, kEvents, {{"id", "p"}, {"data", {{"marker", 1}}}}));
    ASSERT_TRUE(slowPeer.waitUntilHeld()) << "the publication did not reach the bus";
    slowPeer.releaseAfter(std::chrono::milliseconds(1500));
    server_->stop();
    const auto answer = readAnswer(*open);
    EXPECT_EQ(answer.status, 200) << answer.head;
    const auto replies = on(answer.batch(), kEvents);
    ASSERT_EQ(replies.size(), 1U) << answer.body;
    EXPECT_TRUE(replies[0].value("successful", false)) << answer.body;
}

// Tabs of one browser share its few connections: past the bound of held connects per client
// address, a connect is answered at once with the advice to poll, while another address still
// holds its own; once a held connect is answered, the next one is held again.
TEST_F(LongPollingTest, ConnectsPastTheirAddressBoundPollUntilOneOfThemIsAnswered) {
    BayeuxServerOptions options;
    options.maxHeldConnectsPerAddress = 2;
    options.multipleClientsInterval = std::chrono::milliseconds(700);
    restartWith(options);
    std::vector<std::string> tabs;
    std::vector<int> acks;
    for (int i = 0; i < 4; ++i) {
        tabs.push_back(joinedClient());
        const auto first = post(connect(tabs.back(), 0, 0)).batch();
        acks.push_back(on(first, "/meta/connect").at(0)["ext"].value("ack", -1));
    }
    auto firstHeld = postLater(connect(tabs[0], acks[0]));
    auto secondHeld = postLater(connect(tabs[1], acks[1]));
    // The second address's tab.
    auto otherAddress = postLater(connect(tabs[3], acks[3]), "127.0.0.2");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Answered at once (a held one would outlast the read's bound), with the advice to poll.
    const auto polled = post(connect(tabs[2], acks[2])).batch();
    const auto pollReply = on(polled, "/meta/connect").at(0);
    EXPECT_TRUE(pollReply.value("successful", false)) << polled.dump();
    EXPECT_EQ(pollReply["advice"], Json::parse(R"({"reconnect":"retry","interval":700,
        "timeout":30000,"maxInterval":10000,"multiple-clients":true})"))
        << polled.dump();
    acks[2] = pollReply["ext"].value("ack", acks[2]);

    // What arrives answers the held connects, the other address's as an ordinary one.
    BusPeer bus;
    bus.publish(kEvents, R"({"n":1})");
    for (auto* held : {firstHeld.get(), secondHeld.get(), otherAddress.get()}) {
        const auto batch = readAnswer(*held).batch();
        EXPECT_EQ(on(batch, kEvents).size(), 1U) << batch.dump();
        const auto reply = on(batch, "/meta/connect").at(0);
        EXPECT_EQ(reply["advice"].value("interval", -1), 0) << batch.dump();
        EXPECT_FALSE(reply["advice"].contains("multiple-clients")) << batch.dump();
    }

    // The address holds none now: the polling tab's next connect, which finds the event
    // waiting, is answered at once as any would be, and the one after it is held for the next.
    const auto caughtUp = post(connect(tabs[2], acks[2])).batch();
    EXPECT_EQ(on(caughtUp, kEvents).size(), 1U) << caughtUp.dump();
    const auto caughtUpReply = on(caughtUp, "/meta/connect").at(0);
    EXPECT_FALSE(caughtUpReply["advice"].contains("multiple-clients")) << caughtUp.dump();
    auto nowHeld = postLater(connect(tabs[2], caughtUpReply["ext"].value("ack", -1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bus.publish(kEvents, R"({"n":2})");
    const auto batch = readAnswer(*nowHeld).batch();
    ASSERT_EQ(on(batch, kEvents).size(), 1U) << batch.dump();
    EXPECT_EQ(on(batch, kEvents)[0]["data"].value("n", 0), 2);
    EXPECT_FALSE(on(batch, "/meta/connect").at(0)["advice"].contains("multiple-clients"))
        << batch.dump();
}

}  // namespace

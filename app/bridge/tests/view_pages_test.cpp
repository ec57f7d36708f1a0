// Pages of view grants end to end: the scope a handshake gives, what a view page may subscribe to
// and call (over WebSocket and long-polling), the host's questions kept from it, its grant's end
// ending it, and the monitoring routes closed to its token.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "RawConnection.hpp"
#include "RecordingBusPeer.hpp"
#include "ServerTest.hpp"
#include "WsTestClient.hpp"
#include "alm/CallDeclarations.hpp"
#include "bridge/BayeuxServer.hpp"
#include "bridge/GrantCheck.hpp"
#include "bridge/dashboard/ViewScope.hpp"
#include "connector/message_service/MessageService.hpp"

namespace {

using orlix::bridge::BayeuxServerOptions;
using orlix::bridge::GrantCheck;
using orlix::testing::RawConnection;
using orlix::testing::WsTestClient;
using Json = nlohmann::json;
namespace ms = connector::message_service;

constexpr const char* kFullToken = "view-pages-full-token";
constexpr const char* kViewToken = "view-pages-view-token";
constexpr const char* kAllLayoutsToken = "view-pages-every-layout";
constexpr const char* kEvents = "/DashboardUiService/FrontEndEvent";
constexpr const char* kReplies = "/DashboardUiService/FrontEndResponse";

// Grants the test sets and changes; thread-safe as the server needs.
class FakeGrants final : public GrantCheck {
  public:
    void add(std::string token, Grant grant) {
        std::lock_guard lock(mutex_);
        byToken_[std::move(token)] = std::move(grant);
    }
    void set(const std::string& id, Verdict verdict) {
        std::lock_guard lock(mutex_);
        for (auto& [token, grant] : byToken_) {
            if (grant.id == id) {
                grant.verdict = verdict;
            }
        }
    }
    Grant match(std::string_view token) const override {
        std::lock_guard lock(mutex_);
        const auto found = byToken_.find(std::string(token));
        return found == byToken_.end() ? Grant{} : found->second;
    }
    Verdict verdictOf(std::string_view id) const override {
        std::lock_guard lock(mutex_);
        for (const auto& [token, grant] : byToken_) {
            if (grant.id == id) {
                return grant.verdict;
            }
        }
        return Verdict::None;
    }
    void noteUse(std::string_view id) override {
        std::lock_guard lock(mutex_);
        ++uses_[std::string(id)];
    }
    std::size_t uses(const std::string& id) const {
        std::lock_guard lock(mutex_);
        const auto found = uses_.find(id);
        return found == uses_.end() ? 0 : found->second;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Grant> byToken_;
    std::map<std::string, std::size_t> uses_;
};

using BusPeer = orlix::testing::RecordingBusPeer;

// Every declared call of the host's services and of the module's, with its scope.
struct DeclaredRequest {
    std::string serviceClass;
    std::string serviceCall;
    bool forViews;
};

std::vector<DeclaredRequest> everyDeclaredCall() {
    std::vector<DeclaredRequest> calls;
    const auto add = [&](std::span<const alm::DeclaredService> services) {
        for (const auto& service : services) {
            for (const auto& call : service.calls) {
                calls.push_back({std::string(service.name), std::string(call.name),
                                 call.scope == alm::CallScope::View});
            }
        }
    };
    add(alm::declaredServices());
    add(orlix::bridge::moduleServices());
    return calls;
}

Json request(const std::string& serviceClass, const std::string& serviceCall,
             std::uint64_t messageId, const Json& payload = Json::object()) {
    return {{"serviceClass", serviceClass},     {"serviceCall", serviceCall},
            {"messageId", messageId},           {"REST", true},
            {"servicePayload", payload.dump()}, {"session", "view-pages"}};
}

// The reply on the reply channel to the request `messageId`.
std::optional<Json> replyTo(WsTestClient& client, std::uint64_t messageId) {
    return client.waitFor(
        [messageId](const Json& m) {
            return m.value("channel", "") == kReplies && m["data"].is_object() &&
                   m["data"].value("messageId", std::uint64_t{0}) == messageId;
        },
        "the reply to " + std::to_string(messageId));
}

// A message of `client` on `channel`, with `members`.
Json messageOf(const WsTestClient& client, const std::string& channel, Json members) {
    members["channel"] = channel;
    members["clientId"] = client.clientId();
    return Json::array({members});
}

double sample(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

class ViewPagesTest : public orlix::testing::ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        grants_->add(
            kViewToken,
            {GrantCheck::Verdict::Valid, "a1b2c3d4", "team screen", {"Overview", "Results"}});
        grants_->add(kAllLayoutsToken, {GrantCheck::Verdict::Valid, "e5f6a7b8", "", {}});
        grants_->add("view-pages-revoked", {GrantCheck::Verdict::Revoked, "0000aaaa", "old", {}});
        grants_->add("view-pages-expired", {GrantCheck::Verdict::Expired, "0000bbbb", "", {}});
    }

    void start(BayeuxServerOptions options = {}) {
        ServerTest::startServer(std::move(options), kFullToken, grants_);
    }

    std::unique_ptr<WsTestClient> page(const std::string& token) {
        auto client = std::make_unique<WsTestClient>();
        EXPECT_EQ(client->open(port_), 101);
        EXPECT_TRUE(client->join(token));
        return client;
    }

    // GET `path` with `token`: the status and the body.
    std::pair<int, std::string> get(const std::string& path, const std::string& token) {
        RawConnection connection;
        EXPECT_TRUE(connection.openAndConnect(port_));
        connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nConnection: close\r\nAuthorization: Bearer " + token + "\r\n\r\n");
        std::string head;
        const int status = connection.readResponseHead(&head);
        return {status, connection.readUntilClosed()};
    }

    // Sends `batch` to the long-polling endpoint on a connection of its own; the answer is read
    // with answerOf.
    std::unique_ptr<RawConnection> postLater(const Json& batch) {
        auto connection = std::make_unique<RawConnection>();
        EXPECT_TRUE(connection->openAndConnect(port_));
        const auto body = batch.dump();
        connection->send("POST /cometd HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                         "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
        return connection;
    }
    static Json answerOf(RawConnection& connection) {
        EXPECT_EQ(connection.readResponseHead(), 200);
        return Json::parse(connection.readUntilClosed(), nullptr, false);
    }
    Json post(const Json& batch) { return answerOf(*postLater(batch)); }
    // A long-polling page's handshake with `token`: its reply.
    Json pollHandshake(const std::string& token) {
        const auto batch = post(Json::array({{{"channel", "/meta/handshake"},
                                              {"version", "1.0"},
                                              {"supportedConnectionTypes", {"long-polling"}},
                                              {"ext", {{"token", token}}}}}));
        return batch.is_array() && !batch.empty() ? batch[0] : Json();
    }
    // A long-polling page's message, with its token as a page sends it.
    static Json pollMessage(const std::string& clientId, const std::string& channel,
                            const std::string& token, Json members = Json::object()) {
        members["channel"] = channel;
        members["clientId"] = clientId;
        members["ext"] = {{"token", token}};
        return Json::array({members});
    }

    std::shared_ptr<FakeGrants> grants_ = std::make_shared<FakeGrants>();
};

// The message of `batch` on `channel` (with a "data" member when `withData`).
std::optional<Json> findIn(const Json& batch, const std::string& channel, bool withData) {
    if (!batch.is_array()) {
        return std::nullopt;
    }
    for (const auto& message : batch) {
        if (message.value("channel", "") == channel && message.contains("data") == withData) {
            return message;
        }
    }
    return std::nullopt;
}

TEST_F(ViewPagesTest, TheHandshakeSaysThePagesScopeAndRefusesAnEndedGrant) {
    start();
    struct Row {
        const char* token;
        bool accepted;
        Json scope;         // accepted: ext.dashboard.scope
        const char* error;  // refused: the error
    };
    const Row rows[] = {
        {kFullToken, true, {{"kind", "full"}}, nullptr},
        {kViewToken,
         true,
         {{"kind", "view"},
          {"grant", "a1b2c3d4"},
          {"label", "team screen"},
          {"layouts", {"Overview", "Results"}}},
         nullptr},
        {kAllLayoutsToken,
         true,
         {{"kind", "view"}, {"grant", "e5f6a7b8"}, {"label", nullptr}, {"layouts", nullptr}},
         nullptr},
        {"view-pages-revoked", false, nullptr, "403::revoked"},
        {"view-pages-expired", false, nullptr, "403::expired"},
        {"view-pages-unknown", false, nullptr, "403::Handshake denied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.token);
        WsTestClient client;
        ASSERT_EQ(client.open(port_), 101);
        const auto reply = client.handshake(row.token);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value("successful", !row.accepted), row.accepted) << reply->dump();
        if (row.accepted) {
            EXPECT_EQ((*reply)["ext"]["dashboard"]["scope"], row.scope) << reply->dump();
        } else {
            EXPECT_EQ(reply->value("error", ""), row.error);
            EXPECT_EQ((*reply)["advice"]["reconnect"], "none");
        }
    }
    EXPECT_EQ(grants_->uses("a1b2c3d4"), 1U);
    // A revoked or expired token counts as a wrong one.
    const auto [status, metrics] = get("/metrics", kFullToken);
    ASSERT_EQ(status, 200);
    EXPECT_EQ(sample(metrics, R"(orlix_handshakes_total{outcome="wrong_token"})"), 3);
    EXPECT_EQ(recordsContaining("a revoked view token"), 1U);
}

// Every declared call, from a full page and from a view page: the view page's calls that are
// not declared for views get their error reply and never reach the host; the rest do.
TEST_F(ViewPagesTest, EveryDeclaredCallIsAllowedOrRefusedAsDeclared) {
    start();
    BusPeer host(kEvents);
    auto full = page(kFullToken);
    auto view = page(kViewToken);
    ASSERT_TRUE(full->subscribe(kReplies));
    ASSERT_TRUE(view->subscribe(kReplies));

    struct Sent {
        std::string name;
        bool reachesHost;
    };
    std::map<std::uint64_t, Sent> sent;  // by messageId
    std::uint64_t nextId = 1000;
    const auto send = [&](WsTestClient& client, const DeclaredRequest& call, bool isView,
                          const Json& payload) {
        const auto id = ++nextId;
        const auto ack =
            client.publish(kEvents, request(call.serviceClass, call.serviceCall, id, payload));
        ASSERT_TRUE(ack);
        sent[id] = {
            std::string(isView ? "view " : "full ") + call.serviceClass + "." + call.serviceCall,
            !isView || call.forViews};
    };
    const auto calls = everyDeclaredCall();
    ASSERT_GT(calls.size(), 20U);
    for (const auto& call : calls) {
        // getLayout names a layout: a granted one here; another is refused below.
        const Json payload =
            call.serviceCall == "getLayout" ? Json{{"layoutName", "Overview"}} : Json::object();
        send(*full, call, false, payload);
        send(*view, call, true, payload);
    }
    send(*view, {"UiConfiguration", "getLayout", false}, true, {{"layoutName", "Secret"}});
    send(*view, {"NoSuchService", "anything", false}, true, Json::object());

    // Each refused request has its error reply with its messageId, on the view page only.
    for (const auto& [id, request] : sent) {
        if (request.reachesHost) {
            continue;
        }
        SCOPED_TRACE(request.name);
        const auto reply = replyTo(*view, id);
        ASSERT_TRUE(reply) << "no error reply";
        EXPECT_EQ((*reply)["channel"], kReplies);
        const auto error = Json::parse((*reply)["data"].value("error", ""), nullptr, false);
        EXPECT_TRUE(error.is_object() && !error.value("what", "").empty()) << reply->dump();
    }
    // What reached the host: exactly the allowed requests (a full page's last request marks the
    // end, as the bus keeps the order of one client's publications).
    ASSERT_TRUE(full->publish(kEvents, request("UiService", "logFrontEndMessage", 1)));
    std::set<std::uint64_t> reached;
    for (const auto& text : host.textsUntil(R"("messageId":1,)")) {
        const auto published = Json::parse(text, nullptr, false);
        const auto id = published.value("messageId", std::uint64_t{0});
        if (sent.contains(id)) {
            reached.insert(id);
        }
    }
    for (const auto& [id, request] : sent) {
        EXPECT_EQ(reached.contains(id), request.reachesHost) << request.name;
    }
    const auto [status, metrics] = get("/metrics", kFullToken);
    const auto refused = std::count_if(sent.begin(), sent.end(),
                                       [](const auto& each) { return !each.second.reachesHost; });
    EXPECT_EQ(sample(metrics, R"(orlix_scope_refusals_total{what="request"})"),
              static_cast<double>(refused));
}

TEST_F(ViewPagesTest, AViewPageSubscribesOnlyToTheEventsAndItsReplies) {
    start();
    const char* channels[] = {kEvents, kReplies, "/DashboardUiService/Other",
                              "/DashboardUiService/Progress"};
    auto full = page(kFullToken);
    auto view = page(kViewToken);
    for (const char* channel : channels) {
        SCOPED_TRACE(channel);
        const bool forViews = std::string(channel) == kEvents || std::string(channel) == kReplies;
        const auto fullReply = full->subscribe(channel);
        ASSERT_TRUE(fullReply);
        EXPECT_TRUE(fullReply->value("successful", false)) << fullReply->dump();
        const auto viewReply = view->subscribe(channel);
        ASSERT_TRUE(viewReply);
        EXPECT_EQ(viewReply->value("successful", false), forViews) << viewReply->dump();
        if (!forViews) {
            EXPECT_EQ(viewReply->value("error", ""), "403::view only");
        }
    }
    const auto [status, metrics] = get("/metrics", kFullToken);
    EXPECT_EQ(sample(metrics, R"(orlix_scope_refusals_total{what="subscription"})"), 2);
}

// The layout list a view page gets names only its layouts.
TEST_F(ViewPagesTest, AViewPagesLayoutListIsCutToItsLayouts) {
    start();
    BusPeer host(kEvents);
    auto view = page(kViewToken);
    ASSERT_TRUE(view->subscribe(kReplies));
    ASSERT_TRUE(view->publish(kEvents, request("UiConfiguration", "getLayoutNames", 77)));
    host.textsUntil(R"("messageId":77)");
    const Json answer = {{"result", {"Overview", "Secret", "Results"}}};
    host.publish(kReplies,
                 Json{{"error", ""}, {"messageId", 77}, {"payload", answer.dump()}}.dump());
    const auto reply = replyTo(*view, 77);
    ASSERT_TRUE(reply);
    const auto payload = Json::parse((*reply)["data"].value("payload", ""), nullptr, false);
    EXPECT_EQ(payload["result"], Json({"Overview", "Results"})) << reply->dump();
}

TEST_F(ViewPagesTest, HostQuestionsGoToFullPagesOnly) {
    start();
    auto full = page(kFullToken);
    auto view = page(kViewToken);
    ASSERT_TRUE(full->subscribe(kEvents));
    ASSERT_TRUE(view->subscribe(kEvents));
    BusPeer host(kEvents);
    constexpr int kQuestions = 100;
    for (int i = 0; i < kQuestions; ++i) {
        host.publish(kEvents, Json{{"eventName", i % 2 ? "executeAction" : "getState"},
                                   {"eventPayload", {{"n", i}}}}
                                  .dump());
    }
    host.publish(kEvents, Json{{"eventName", "progress"}, {"eventPayload", {{"n", "end"}}}}.dump());
    const auto isQuestion = [](const Json& m) {
        return m.contains("ext") && m["ext"].contains("question");
    };
    const auto isEnd = [](const Json& m) {
        return m.contains("data") && m["data"].value("eventName", "") == "progress";
    };
    ASSERT_TRUE(full->waitFor(isEnd, "the end event"));
    ASSERT_TRUE(view->waitFor(isEnd, "the end event"));
    std::set<std::uint64_t> numbers;
    for (const auto& question : full->takeKept(isQuestion)) {
        numbers.insert(question["ext"]["question"].get<std::uint64_t>());
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kQuestions));
    EXPECT_EQ(view->countKept(isQuestion), 0U);

    // A view page's answer never reaches the host; the full page's does.
    BusPeer answers(kEvents);
    const auto answer = [](std::uint64_t id) {
        return request("UiService", "frontEndUiEvent", id, {{"eventName", "x"}});
    };
    const Json question = {{"question", *numbers.begin()}};
    view->send(messageOf(*view, kEvents, {{"data", answer(501)}, {"ext", question}}));
    ASSERT_TRUE(replyTo(*view, 501));
    full->send(messageOf(*full, kEvents, {{"data", answer(502)}, {"ext", question}}));
    const auto texts = answers.textsUntil(R"("messageId":502)");
    EXPECT_TRUE(std::none_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.find(R"("messageId":501)") != std::string::npos;
    }));
}

TEST_F(ViewPagesTest, WithOnlyViewPagesOpenAQuestionFindsNoPage) {
    start();
    auto view = page(kViewToken);
    ASSERT_TRUE(view->subscribe(kEvents));
    BusPeer host(kEvents);
    host.publish(kEvents,
                 Json{{"eventName", "executeAction"}, {"eventPayload", {{"n", 1}}}}.dump());
    host.publish(kEvents, Json{{"eventName", "progress"}, {"eventPayload", {{"n", "end"}}}}.dump());
    ASSERT_TRUE(view->waitFor(
        [](const Json& m) {
            return m.contains("data") && m["data"].value("eventName", "") == "progress";
        },
        "the end event"));
    EXPECT_EQ(view->countKept([](const Json& m) {
        return m.contains("data") && m["data"].value("eventName", "") == "executeAction";
    }),
              0U);
}

// A live view page whose grant ends: its held connect is answered with the reason, and the
// socket closes after it; the full page goes on.
TEST_F(ViewPagesTest, RevokeAndExpiryEndTheGrantsLivePages) {
    start();
    struct Row {
        GrantCheck::Verdict verdict;
        const char* error;
    };
    const Row rows[] = {{GrantCheck::Verdict::Revoked, "403::revoked"},
                        {GrantCheck::Verdict::Expired, "403::expired"}};
    auto full = page(kFullToken);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        grants_->set("a1b2c3d4", GrantCheck::Verdict::Valid);
        auto view = page(kViewToken);
        auto other = page(kAllLayoutsToken);
        // Held: the server answers it when the grant ends.
        view->send(
            messageOf(*view, "/meta/connect", {{"connectionType", "websocket"}, {"id", "held"}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        grants_->set("a1b2c3d4", row.verdict);
        server_->grantsChanged();
        const auto reply = view->waitForReply("held", std::chrono::seconds(2) * 5);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value("successful", true), false);
        EXPECT_EQ(reply->value("error", ""), row.error);
        EXPECT_EQ((*reply)["advice"]["reconnect"], "none");
        EXPECT_TRUE(view->waitClosed(std::chrono::seconds(10)));
        // Another grant's page and the full page stay.
        EXPECT_TRUE(other->connect());
    }
    EXPECT_TRUE(full->connect());
}

TEST_F(ViewPagesTest, TheMonitoringRoutesRefuseViewTokensWithoutCountingThem) {
    BayeuxServerOptions options;
    options.tokenRefusalsPerAddress = 2;
    start(options);
    auto view = page(kViewToken);
    for (int i = 0; i < 5; ++i) {
        for (const char* token : {kViewToken, "view-pages-revoked"}) {
            for (const char* path : {"/metrics", "/api/status"}) {
                SCOPED_TRACE(std::string(path) + " " + token);
                EXPECT_EQ(get(path, token).first, 403);
            }
        }
    }
    // The address's budget is whole: the full token still gets in, a wrong one is counted.
    const auto [status, body] = get("/api/status", kFullToken);
    ASSERT_EQ(status, 200);
    const auto json = Json::parse(body, nullptr, false);
    EXPECT_EQ(json["grantsInUse"],
              Json::array({{{"id", "a1b2c3d4"}, {"label", "team screen"}, {"pages", 1}}}))
        << body;
    EXPECT_EQ(get("/metrics", "view-pages-wrong").first, 401);
}

// Long-polling pages go through the same session: the same refusals, the same end.
TEST_F(ViewPagesTest, ALongPollingViewPageMeetsTheSameScope) {
    start();
    BusPeer host(kEvents);
    const auto handshake = pollHandshake(kViewToken);
    ASSERT_TRUE(handshake.is_object() && handshake.value("successful", false)) << handshake.dump();
    EXPECT_EQ(handshake["ext"]["dashboard"]["scope"]["kind"], "view");
    const std::string id = handshake.value("clientId", "");

    const auto other = post(pollMessage(id, "/meta/subscribe", kViewToken,
                                        {{"subscription", "/DashboardUiService/Other"}}));
    EXPECT_EQ(other[0].value("error", ""), "403::view only") << other.dump();
    const auto replies =
        post(pollMessage(id, "/meta/subscribe", kViewToken, {{"subscription", kReplies}}));
    EXPECT_TRUE(replies[0].value("successful", false)) << replies.dump();

    const auto calls = everyDeclaredCall();
    const auto fullCall = std::find_if(calls.begin(), calls.end(),
                                       [](const DeclaredRequest& call) { return !call.forViews; });
    ASSERT_NE(fullCall, calls.end());
    const auto published =
        post(pollMessage(id, kEvents, kViewToken,
                         {{"data", request(fullCall->serviceClass, fullCall->serviceCall, 9)}}));
    auto reply = findIn(published, kReplies, true);
    if (!reply) {
        reply = findIn(post(pollMessage(id, "/meta/connect", kViewToken,
                                        {{"connectionType", "long-polling"}})),
                       kReplies, true);
    }
    ASSERT_TRUE(reply) << published.dump();
    EXPECT_EQ((*reply)["data"].value("messageId", 0), 9);
    EXPECT_FALSE((*reply)["data"].value("error", "").empty());

    // Its held connect is answered with the grant's end.
    auto held = postLater(
        pollMessage(id, "/meta/connect", kViewToken, {{"connectionType", "long-polling"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    grants_->set("a1b2c3d4", GrantCheck::Verdict::Revoked);
    server_->grantsChanged();
    const auto ended = findIn(answerOf(*held), "/meta/connect", false);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->value("error", ""), "403::revoked");
    EXPECT_EQ((*ended)["advice"]["reconnect"], "none");
    // And so is its next request, which carries the token.
    const auto next =
        post(pollMessage(id, "/meta/connect", kViewToken, {{"connectionType", "long-polling"}}));
    ASSERT_TRUE(next.is_array() && !next.empty()) << next.dump();
    EXPECT_EQ(next[0].value("error", ""), "403::revoked");
    EXPECT_EQ(next[0]["advice"]["reconnect"], "none");

    // Nothing the view page asked reached the host: a full page's request marks the end.
    auto full = page(kFullToken);
    ASSERT_TRUE(full->publish(kEvents, request("UiService", "logFrontEndMessage", 1)));
    const auto texts = host.textsUntil(R"("messageId":1,)");
    EXPECT_EQ(texts.size(), 1U);
}

// The same table over long-polling, for a view page: its refused calls are answered with their
// error replies in its answers, and only its allowed calls reach the host.
TEST_F(ViewPagesTest, EveryDeclaredCallOverLongPollingIsAllowedOrRefusedAsDeclared) {
    start();
    BusPeer host(kEvents);
    const auto handshake = pollHandshake(kViewToken);
    ASSERT_TRUE(handshake.is_object() && handshake.value("successful", false));
    const std::string id = handshake.value("clientId", "");
    ASSERT_TRUE(
        post(pollMessage(id, "/meta/subscribe", kViewToken, {{"subscription", kReplies}}))[0].value(
            "successful", false));

    std::map<std::uint64_t, DeclaredRequest> sent;
    std::set<std::uint64_t> answered;
    const auto collect = [&](const Json& batch) {
        for (const auto& message : batch) {
            if (message.value("channel", "") == kReplies && message["data"].is_object()) {
                answered.insert(message["data"].value("messageId", std::uint64_t{0}));
            }
        }
    };
    std::uint64_t nextId = 2000;
    for (const auto& call : everyDeclaredCall()) {
        const Json payload =
            call.serviceCall == "getLayout" ? Json{{"layoutName", "Results"}} : Json::object();
        sent[++nextId] = call;
        collect(post(pollMessage(
            id, kEvents, kViewToken,
            {{"data", request(call.serviceClass, call.serviceCall, nextId, payload)}})));
    }
    std::size_t refused = 0;
    for (const auto& [messageId, call] : sent) {
        refused += call.forViews ? 0 : 1;
    }
    for (int i = 0; i < 20 && answered.size() < refused; ++i) {
        collect(
            post(pollMessage(id, "/meta/connect", kViewToken,
                             {{"connectionType", "long-polling"}, {"advice", {{"timeout", 0}}}})));
    }
    auto full = page(kFullToken);
    ASSERT_TRUE(full->publish(kEvents, request("UiService", "logFrontEndMessage", 1)));
    std::set<std::uint64_t> reached;
    for (const auto& text : host.textsUntil(R"("messageId":1,)")) {
        reached.insert(Json::parse(text, nullptr, false).value("messageId", std::uint64_t{0}));
    }
    for (const auto& [messageId, call] : sent) {
        SCOPED_TRACE(call.serviceClass + "." + call.serviceCall);
        EXPECT_EQ(reached.contains(messageId), call.forViews);
        EXPECT_EQ(answered.contains(messageId), !call.forViews);
    }
}

}  // namespace

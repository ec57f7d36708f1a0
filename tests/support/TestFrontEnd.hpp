#pragma once

// A simulated web front end for end-to-end module tests.
//
// It is one client of the host's message bus, like the browser bridge of the host program: it
// publishes request texts on "/DashboardUiService/FrontEndEvent" and records what the module
// publishes: replies on "/DashboardUiService/FrontEndResponse" and events on
// "/DashboardUiService/FrontEndEvent" (its own requests are not echoed back to it).
//
// Every wait has a deadline and records a test failure that says what was awaited and what
// did arrive; none hangs. Waits work on the main (test) thread, where they run main-thread
// tasks while waiting, and on any other thread, where they block.
//
// Typical use, with the host started (orlix::testing::HostTest):
//
//     orlix::testing::TestFrontEnd frontEnd("session-1");
//     const auto id = frontEnd.request("UiService", "getAnalysisOptions", {});
//     auto reply = frontEnd.waitForReply(id);
//     ASSERT_TRUE(reply);
//     EXPECT_EQ(reply->error, "");
//     auto event = frontEnd.waitForEvent("operationResult");
//     frontEnd.expectNothingWithin(std::chrono::milliseconds(50));
//
// Threads: every member may be called from any thread; the recording runs on the bus's
// delivery thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alm/JsonType.hpp"
#include "connector/message_service/MessageService.hpp"

namespace orlix::testing {

// One reply as published by the module.
struct FrontEndReply {
    std::uint64_t messageId = 0;
    std::string payload;  // JSON text, empty on error
    std::string error;    // JSON text of the error object, empty on success
    std::string text;     // the reply text exactly as published

    // The payload and error texts parsed (they are JSON texts inside JSON strings).
    alm::JsonType payloadJson() const { return alm::JsonType::parse(payload); }
    alm::JsonType errorJson() const { return alm::JsonType::parse(error); }
};

// One publication seen on the event channel.
struct FrontEndEventRecord {
    std::string eventName;       // empty when the text is not an event object
    alm::JsonType eventPayload;  // null when absent
    std::string text;            // the text exactly as published
    std::string sender;          // the publishing bus client
};

class TestFrontEnd {
  public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kDefaultTimeout = std::chrono::seconds(10);

    static constexpr const char* kRequestChannel = "/DashboardUiService/FrontEndEvent";
    static constexpr const char* kResponseChannel = "/DashboardUiService/FrontEndResponse";

    // Connects to the bus (the host must be running); `session` is used by request().
    explicit TestFrontEnd(std::string session = "test-session",
                          std::string clientName = "TestFrontEnd");
    ~TestFrontEnd();
    TestFrontEnd(const TestFrontEnd&) = delete;
    TestFrontEnd& operator=(const TestFrontEnd&) = delete;

    const std::string& session() const noexcept { return session_; }
    void setSession(std::string session) { session_ = std::move(session); }

    // The text of a request with these members ("servicePayload" as the JSON value).
    static std::string requestText(std::uint64_t messageId, const std::string& session,
                                   const std::string& serviceClass, const std::string& serviceCall,
                                   const alm::JsonType& servicePayload, bool rest = true);

    // Sends a request of session() with the next messageId (1, 2, 3, … per front end) and
    // returns that id. Returns once the module's subscription has received the request.
    std::uint64_t request(const std::string& serviceClass, const std::string& serviceCall,
                          const alm::JsonType& servicePayload = alm::JsonType::object(),
                          bool rest = true);

    // Publishes `text` as it stands on the request channel (no data at all when `text` is
    // nullopt); returns once it was delivered. Fails the test if the bus refuses it.
    void publishRaw(const std::optional<std::string>& text, Duration timeout = kDefaultTimeout);

    // The first reply with this messageId (waiting for it); nullopt and a test failure when
    // none arrives in time.
    std::optional<FrontEndReply> waitForReply(std::uint64_t messageId,
                                              Duration timeout = kDefaultTimeout);
    // The first event of this name not yet returned by an earlier waitForEvent.
    std::optional<FrontEndEventRecord> waitForEvent(const std::string& eventName,
                                                    Duration timeout = kDefaultTimeout);
    // Waits until at least `count` replies (events) have arrived in all.
    bool waitForReplyCount(std::size_t count, Duration timeout = kDefaultTimeout);
    bool waitForEventCount(std::size_t count, Duration timeout = kDefaultTimeout);

    // Fails the test if any reply or event (or only any reply) arrives within `duration`.
    void expectNothingWithin(Duration duration);
    void expectNoReplyWithin(Duration duration);

    // Everything recorded so far, in arrival order.
    std::vector<FrontEndReply> replies() const;
    std::vector<FrontEndEventRecord> events() const;
    // How many of the events recorded so far are named `eventName`.
    std::size_t eventCount(const std::string& eventName) const;
    // Forgets what was recorded.
    void clear();

    connector::message_service::MessageService& client() { return *client_; }

  private:
    void onReply(const connector::message_service::JsonMessage& message);
    void onEvent(const connector::message_service::JsonMessage& message);
    void notify();
    // Waits until `ready()` (called under mutex_) holds; false at the deadline.
    bool waitUntil(const std::function<bool()>& ready, Duration timeout);
    std::string describeLocked() const;

    std::string session_;
    std::uint64_t nextMessageId_ = 1;
    std::shared_ptr<connector::message_service::MessageService> client_;
    std::shared_ptr<connector::message_service::Subscription> replySubscription_;
    std::shared_ptr<connector::message_service::Subscription> eventSubscription_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FrontEndReply> replies_;
    std::vector<FrontEndEventRecord> events_;
    std::vector<bool> eventTaken_;
};

}  // namespace orlix::testing

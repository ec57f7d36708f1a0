// A page's session against a fake server (FakePageHost): its acknowledgement batches, the order
// of what it still holds at the server's stop, and the bound on the bytes that wait for it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakePageHost.hpp"
#include "bridge/bayeux/BayeuxMessage.hpp"
#include "bridge/bayeux/PageSession.hpp"
#include "support/HostTest.hpp"

namespace orlix::testing {
namespace {

using bridge::ConnectionType;
using bridge::Outgoing;
using bridge::PageSession;

bridge::MessageText text(std::string value) {
    return std::make_shared<const std::string>(std::move(value));
}

// An event of `bytes` bytes (at least 20) whose text names `name`.
std::string event(const std::string& name, std::size_t bytes = 0) {
    std::string value = R"({"channel":"/e","data":")" + name;
    value.append(bytes > value.size() + 2 ? bytes - value.size() - 2 : 0, 'x');
    return value + "\"}";
}

class PageSessionTest : public HostTest {
  protected:
    void start(bool acknowledged, bridge::BayeuxServerOptions options = {}) {
        host_ = std::make_shared<FakePageHost>(std::move(options));
        outlet_ = std::make_shared<RecordingOutlet>();
        session_ =
            std::make_shared<PageSession>("client-1", host_->environment(), host_, acknowledged);
        onIo([&] {
            session_->attach(outlet_, ConnectionType::WebSocket);
            host_->join(session_, {});
        });
    }
    void TearDown() override {
        if (session_) {
            onIo([&] { session_->release(); });
        }
        session_.reset();
        host_.reset();
        HostTest::TearDown();
    }

    void onIo(const std::function<void()>& action) { host_->onIo(action); }

    // A /meta/connect of the page; `ack`: the batch it says it received; `hold`: advice.timeout.
    void connect(std::optional<int> ack, int hold) {
        const std::string message =
            R"({"channel":"/meta/connect","clientId":"client-1","id":"c","connectionType":"websocket","advice":{"timeout":)" +
            std::to_string(hold) + "}" +
            (ack ? R"(,"ext":{"ack":)" + std::to_string(*ack) + "}" : std::string()) + "}";
        onIo([&] { session_->handleConnect(*bridge::BayeuxMessage::read(message)); });
    }
    void deliver(const std::string& value, bool own = false) {
        onIo([&] { session_->deliver(text(value), own); });
    }
    // What the socket would write next, taken and counted as written.
    std::vector<std::string> write(std::size_t budget = 1 << 20) {
        bridge::OutgoingQueue taken;
        onIo([&] {
            session_->takeOutgoing(taken, budget);
            session_->written(taken.begin(), taken.end());
        });
        return textsOf(taken);
    }

    std::shared_ptr<FakePageHost> host_;
    std::shared_ptr<RecordingOutlet> outlet_;
    std::shared_ptr<PageSession> session_;
};

bool isConnectReply(const std::string& value, int batch) {
    return value.find(R"("channel":"/meta/connect")") != std::string::npos &&
           value.find(R"("ack":)" + std::to_string(batch)) != std::string::npos;
}

TEST_F(PageSessionTest, AcknowledgementBatchesGoAgainUntilAConnectNamesThem) {
    struct Row {
        const char* name;
        std::optional<int> ack;  // what the second connect says it received
        std::vector<std::string> resent;
    };
    const Row rows[] = {
        {"the batch received: nothing again", 1, {}},
        {"an older batch named: the batch again", 0, {event("a"), event("b")}},
        {"no ack at all: the batch again", std::nullopt, {event("a"), event("b")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start(true);
        deliver(event("a"));
        deliver(event("b"));
        // The connect carries what waits as batch 1, which a small budget never splits.
        connect(std::nullopt, 30000);
        const auto first = write(1);
        ASSERT_EQ(first.size(), 3u);
        EXPECT_EQ(first[0], event("a"));
        EXPECT_EQ(first[1], event("b"));
        EXPECT_TRUE(isConnectReply(first[2], 1)) << first[2];

        connect(row.ack, 0);
        auto second = write();
        ASSERT_FALSE(second.empty());
        EXPECT_TRUE(isConnectReply(second.back(), 2)) << second.back();
        second.pop_back();
        EXPECT_EQ(second, row.resent);
        onIo([&] { session_->release(); });
    }
}

TEST_F(PageSessionTest, AtTheStopThePagesOwnMessagesGoFirstAndBroadOnesWithinTheAllowance) {
    struct Row {
        const char* name;
        bool acknowledged;
        std::vector<std::string> expected;
    };
    const std::string reply = R"({"channel":"/meta/subscribe","successful":true})";
    const Row rows[] = {
        // Without acknowledgements: the page's own (its operation's result, a reply) ahead of the
        // broad events, each in its order; the event delivered once the stop ran past the
        // allowance is not among them.
        {"plain", false, {event("own"), reply, event("b1"), event("b2")}},
        // With them: no batch is sent yet, so the deliveries follow unnumbered, own first.
        {"acknowledged", true, {reply, event("own"), event("b1"), event("b2")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start(row.acknowledged);
        deliver(event("b1"));
        deliver(event("own"), true);
        onIo([&] { session_->queue(reply); });
        deliver(event("b2"));
        host_->stopRunning = true;
        deliver(event("late", 70 * 1024));
        onIo([&] { session_->endForStop(); });
        ASSERT_TRUE(outlet_->ended);
        EXPECT_FALSE(outlet_->closed);
        EXPECT_EQ(textsOf(outlet_->leftOver), row.expected);
        EXPECT_EQ(host_->left, std::vector<std::string>{"client-1"});
        session_.reset();
    }
}

TEST_F(PageSessionTest, WhatWaitsIsBoundedInBytes) {
    struct Row {
        const char* name;
        std::vector<std::size_t> events;  // their sizes, delivered in order
        std::optional<std::string> standIn;
        bool ends;
        bool backlogged;
        std::vector<std::string> waiting;  // what is then queued, when the session goes on
        std::size_t refusedTooLarge;
    };
    const std::string standIn = R"({"channel":"/e","data":"stand-in"})";
    const Row rows[] = {
        {"within half the bound", {40}, std::nullopt, false, false, {event("0", 40)}, 0},
        {"above half: the page's reading pauses",
         {40, 40},
         std::nullopt,
         false,
         true,
         {event("0", 40), event("1", 40)},
         0},
        {"past the bound: the session ends, its socket closed",
         {60, 60},
         std::nullopt,
         true,
         false,
         {},
         0},
        {"one alone past the bound: its stand-in instead",
         {150},
         standIn,
         false,
         false,
         {standIn},
         0},
        {"one alone past the bound, with no stand-in: dropped, the page goes on",
         {150, 30},
         std::nullopt,
         false,
         false,
         {event("1", 30)},
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bridge::BayeuxServerOptions options;
        options.maxQueuedBytes = 100;
        start(false, options);
        host_->gate->standInText = row.standIn;
        for (std::size_t i = 0; i < row.events.size(); ++i) {
            deliver(event(std::to_string(i), row.events[i]));
        }
        EXPECT_EQ(outlet_->ended, row.ends);
        EXPECT_EQ(outlet_->closed, row.ends);
        EXPECT_EQ(host_->refusedTooLarge.size(), row.refusedTooLarge);
        if (row.ends) {
            EXPECT_EQ(host_->left, std::vector<std::string>{"client-1"});
            session_.reset();
            continue;
        }
        bool backlogged = false;
        onIo([&] { backlogged = session_->backlogged(); });
        EXPECT_EQ(backlogged, row.backlogged);
        EXPECT_EQ(write(), row.waiting);
        onIo([&] { session_->release(); });
    }
}

}  // namespace
}  // namespace orlix::testing

// The Bayeux side of a page's socket against a fake server (FakePageHost) and a socket that
// records what it is told: the handshake's outcomes, and the back-off of refused tokens.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakePageHost.hpp"
#include "bridge/bayeux/PageConnection.hpp"
#include "bridge/transport/FrameSocket.hpp"
#include "support/HostTest.hpp"

namespace orlix::testing {
namespace {

using bridge::PageConnection;
using bridge::SocketEvent;

constexpr const char* kToken = "the-right-token";

class RecordingSocket final : public bridge::FrameSocket {
  public:
    void readMore() override { ++reads; }
    void outgoingReady() override { ++ready; }
    void end(SocketEvent reason) override { ends.push_back(reason); }
    void abort() override { aborted = true; }

    std::size_t reads = 0;
    std::size_t ready = 0;
    std::vector<SocketEvent> ends;
    bool aborted = false;
};

std::string handshake(const std::string& token, const std::string& types = R"(["websocket"])") {
    return R"({"channel":"/meta/handshake","id":"1","version":"1.0","supportedConnectionTypes":)" +
           types + R"(,"ext":{"token":")" + token + R"("}})";
}

class PageConnectionTest : public HostTest {
  protected:
    void start(bridge::BayeuxServerOptions options = {}) {
        options.token = kToken;
        host_ = std::make_shared<FakePageHost>(std::move(options));
        socket_ = std::make_shared<RecordingSocket>();
        connection_ =
            std::make_shared<PageConnection>(host_->environment(), host_, "peer:1", "127.0.0.1");
        connection_->serve(socket_);
        host_->onIo([&] { connection_->socketOpened(); });
    }
    void TearDown() override {
        if (connection_) {
            host_->onIo([&] { connection_->socketEnding(true); });
        }
        connection_.reset();
        socket_.reset();
        host_.reset();
        HostTest::TearDown();
    }

    void send(const std::string& frame) {
        host_->onIo([&] { connection_->frameArrived(frame); });
    }
    // The frame the socket would write now ("" when nothing waits), counted as written.
    std::string write() {
        std::string frame;
        host_->onIo([&] {
            if (connection_->fillFrame(frame)) {
                connection_->frameWritten();
            }
        });
        return frame;
    }

    std::shared_ptr<FakePageHost> host_;
    std::shared_ptr<RecordingSocket> socket_;
    std::shared_ptr<PageConnection> connection_;
};

TEST_F(PageConnectionTest, HandshakeOutcomes) {
    struct Row {
        const char* name;
        std::string frame;
        bool pageLimit;
        std::string answer;  // a part of the reply
        std::size_t joins;
    };
    const Row rows[] = {
        {"the token and the socket's type: a session", handshake(kToken), false,
         R"("successful":true)", 1},
        {"a wrong token", handshake("wrong"), false, "403::Handshake denied", 0},
        {"no token",
         R"({"channel":"/meta/handshake","id":"1","supportedConnectionTypes":["websocket"]})",
         false, "403::Handshake denied", 0},
        {"only another connection type offered", handshake(kToken, R"(["long-polling"])"), false,
         "406::Unsupported connection types", 0},
        {"the server holds as many pages as it may", handshake(kToken), true, "503::Too many pages",
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start();
        host_->pageLimit = row.pageLimit;
        send(row.frame);
        const auto answer = write();
        EXPECT_NE(answer.find(row.answer), std::string::npos) << answer;
        EXPECT_EQ(host_->joins, row.joins);
        EXPECT_EQ(host_->sessions.size(), row.joins);
        if (row.joins > 0) {
            EXPECT_NE(answer.find(host_->sessions.begin()->first), std::string::npos)
                << "the reply names the new session's clientId";
        }
        // Every outcome lets the page go on: the socket reads the next frame.
        EXPECT_EQ(socket_->reads, 1u);
        EXPECT_TRUE(socket_->ends.empty());
        host_->onIo([&] { connection_->socketEnding(true); });
        connection_.reset();
    }
}

TEST_F(PageConnectionTest, RefusedTokensAreBackedOffAndTheLastClosesTheSocket) {
    // Per refusal in a row: whether it is answered at once (else only once its back-off is over,
    // reading nothing meanwhile), and whether the socket closes once it is written.
    struct Step {
        bool answeredAtOnce;
        bool closes;
    };
    struct Row {
        const char* name;
        std::size_t addressBudget;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"within the address's budget",
         1000,
         {{true, false}, {false, false}, {false, false}, {true, true}}},
        {"the address past its budget: the first closes", 0, {{true, true}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bridge::BayeuxServerOptions options;
        options.maxTokenRefusalsPerConnection = 4;
        options.tokenRefusalDelay = std::chrono::milliseconds(5);
        start(options);
        host_->addressBudget = row.addressBudget;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE("refusal " + std::to_string(i + 1));
            const auto& step = row.steps[i];
            const auto readsBefore = socket_->reads;
            send(handshake("wrong"));
            auto answer = write();
            if (step.answeredAtOnce) {
                EXPECT_NE(answer.find("403::Handshake denied"), std::string::npos) << answer;
            } else {
                EXPECT_EQ(answer, "") << "held for its back-off";
                EXPECT_EQ(socket_->reads, readsBefore) << "nothing read meanwhile";
                for (int wait = 0; wait < 100 && answer.empty(); ++wait) {
                    host_->runFor(std::chrono::milliseconds(20));
                    answer = write();
                }
                EXPECT_NE(answer.find("403::Handshake denied"), std::string::npos) << answer;
            }
            host_->onIo([] {});  // what the written frame posted
            if (step.closes) {
                EXPECT_EQ(socket_->ends, std::vector<SocketEvent>{SocketEvent::Refused});
                EXPECT_EQ(socket_->reads, readsBefore) << "a closing socket reads no more";
            } else {
                EXPECT_TRUE(socket_->ends.empty());
                EXPECT_EQ(socket_->reads, readsBefore + 1);
            }
        }
        EXPECT_EQ(host_->tokenRefusals, row.steps.size());
        EXPECT_EQ(host_->joins, 0u);
        host_->onIo([&] { connection_->socketEnding(true); });
        connection_.reset();
    }
}

}  // namespace
}  // namespace orlix::testing

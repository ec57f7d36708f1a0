// The pace of token guesses past an address's refusal budget, against a real server on
// loopback: on each route that compares a token (a WebSocket handshake, a long-polling
// handshake, /metrics with a bearer token), guesses one after another each wait for the
// address's turn, so 1,001 of them take at least 1,000 intervals; guesses sent all at once are
// answered at most one per interval and the rest closed unanswered; the right token still gets
// in after them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "RawConnection.hpp"
#include "ServerTest.hpp"

namespace {

using orlix::bridge::BayeuxServerOptions;
using orlix::testing::RawConnection;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "guess-pacing-token-51d0";

// What a guess came back with.
enum class Verdict { Refused, Granted, Unanswered };

std::string handshakeText(const std::string& token, const char* connectionType) {
    return Json::array({{{"channel", "/meta/handshake"},
                         {"version", "1.0"},
                         {"supportedConnectionTypes", {connectionType}},
                         {"ext", {{"token", token}}}}})
        .dump();
}

Verdict verdictOfHandshake(const std::string& text) {
    const auto batch = Json::parse(text, nullptr, false);
    if (!batch.is_array() || batch.empty()) {
        return Verdict::Unanswered;
    }
    return batch[0].value("successful", false) ? Verdict::Granted : Verdict::Refused;
}

// One guess on a connection of its own, sent now; `answer` reads its verdict.
struct Guess {
    std::unique_ptr<RawConnection> connection;
    std::function<Verdict(RawConnection&)> answer;
};

struct Route {
    const char* name;
    std::function<Guess(std::uint16_t port, const std::string& token)> send;
};

Guess webSocketGuess(std::uint16_t port, const std::string& token) {
    auto connection = std::make_unique<RawConnection>();
    EXPECT_TRUE(connection->openAndConnect(port));
    EXPECT_EQ(connection->upgrade(port), 101);
    connection->send(orlix::testing::clientFrame(0x81, handshakeText(token, "websocket")));
    return {std::move(connection), [](RawConnection& c) {
                const auto message = c.readMessage();
                return message.opcode == 1 ? verdictOfHandshake(message.payload)
                                           : Verdict::Unanswered;
            }};
}

Guess pollingGuess(std::uint16_t port, const std::string& token) {
    const auto body = handshakeText(token, "long-polling");
    auto connection = std::make_unique<RawConnection>();
    EXPECT_TRUE(connection->openAndConnect(port));
    connection->send("POST /cometd HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    return {std::move(connection), [](RawConnection& c) {
                return c.readResponseHead() == 200 ? verdictOfHandshake(c.readUntilClosed())
                                                   : Verdict::Unanswered;
            }};
}

Guess metricsGuess(std::uint16_t port, const std::string& token) {
    auto connection = std::make_unique<RawConnection>();
    EXPECT_TRUE(connection->openAndConnect(port));
    connection->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    return {std::move(connection), [](RawConnection& c) {
                switch (c.readResponseHead()) {
                    case 200:
                        return Verdict::Granted;
                    case 401:
                    case 429:
                        return Verdict::Refused;
                    default:
                        return Verdict::Unanswered;
                }
            }};
}

const std::vector<Route>& routes() {
    static const std::vector<Route> all = {
        {"WebSocket", webSocketGuess},
        {"long-polling", pollingGuess},
        {"/metrics", metricsGuess},
    };
    return all;
}

class GuessPacingTest : public orlix::testing::ServerTest {
  protected:
    void startPaced(std::chrono::milliseconds interval, std::size_t waiting) {
        BayeuxServerOptions options;
        options.guessInterval = interval;
        options.guessesWaitingPerAddress = waiting;
        options.refusalLogInterval = 1h;  // one burst for the whole test
        startServer(options, kToken);
    }
    Verdict guessAndRead(const Route& route, const std::string& token) {
        auto guess = route.send(port_, token);
        return guess.answer(*guess.connection);
    }
    // Spends the address's budget of wrong tokens, unpaced.
    void spendBudget(const Route& route) {
        const BayeuxServerOptions defaults;
        for (std::size_t i = 0; i < defaults.tokenRefusalsPerAddress; ++i) {
            ASSERT_EQ(guessAndRead(route, "wrong"), Verdict::Refused) << route.name << " " << i;
        }
    }
};

TEST_F(GuessPacingTest, PastTheBudgetGuessesOneAfterAnotherEachWaitForTheAddresssTurn) {
    constexpr auto kInterval = 2ms;
    constexpr std::size_t kGuesses = 1001;
    for (const auto& route : routes()) {
        SCOPED_TRACE(route.name);
        // Each route on a server of its own: its budget and turns from the start.
        server_.reset();
        startPaced(kInterval, 4);
        spendBudget(route);
        const auto start = Clock::now();
        std::size_t refused = 0;
        for (std::size_t i = 0; i < kGuesses; ++i) {
            refused += guessAndRead(route, "wrong-" + std::to_string(i)) == Verdict::Refused;
        }
        const auto elapsed = Clock::now() - start;
        // One waiting at a time never fills the queue: every guess gets its verdict, one
        // interval after the one before it at the earliest.
        EXPECT_EQ(refused, kGuesses);
        EXPECT_GE(elapsed, (kGuesses - 1) * kInterval);
        EXPECT_EQ(guessAndRead(route, kToken), Verdict::Granted);
    }
}

TEST_F(GuessPacingTest, PastTheBudgetGuessesAllAtOnceAreAnsweredOnePerTurnAndTheRestClosed) {
    constexpr auto kInterval = 250ms;
    constexpr std::size_t kWaiting = 2;
    constexpr std::size_t kGuesses = 40;
    for (const auto& route : routes()) {
        SCOPED_TRACE(route.name);
        server_.reset();
        startPaced(kInterval, kWaiting);
        spendBudget(route);
        const auto start = Clock::now();
        std::vector<Guess> guesses;
        for (std::size_t i = 0; i < kGuesses; ++i) {
            guesses.push_back(route.send(port_, "wrong-" + std::to_string(i)));
        }
        std::size_t refused = 0;
        std::size_t unanswered = 0;
        for (auto& guess : guesses) {
            const auto verdict = guess.answer(*guess.connection);
            refused += verdict == Verdict::Refused;
            unanswered += verdict == Verdict::Unanswered;
        }
        const auto elapsed = Clock::now() - start;
        // Verdicts came no faster than one per interval, from the first one on.
        EXPECT_GE(refused, 1U);
        EXPECT_LE(refused, 1 + static_cast<std::size_t>(elapsed / kInterval));
        EXPECT_EQ(refused + unanswered, kGuesses);
        // Sent within an interval or two, most found the address's few places taken.
        EXPECT_GT(unanswered, 0U);
        // The right token, after them, gets in at its turn.
        EXPECT_EQ(guessAndRead(route, kToken), Verdict::Granted);
    }
}

}  // namespace

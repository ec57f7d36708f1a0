#pragma once

// A small WebSocket and HTTP client for the bridge's tests, talking to 127.0.0.1 only.
//
// Every operation runs with a deadline and reports a test failure saying what it awaited;
// none hangs. One client is used by one thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace orlix::testing {

struct HttpResult {
    int status = 0;  // 0: no response
    std::string contentType;
    std::string body;
};

// One GET (or other method) with the request target sent as it stands.
HttpResult httpRequest(std::uint16_t port, const std::string& target,
                       const std::optional<std::string>& host = std::nullopt,
                       const std::string& method = "GET");

class WsTestClient {
  public:
    using Json = nlohmann::json;
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kTimeout = std::chrono::seconds(10);

    struct Options {
        std::optional<std::string> host;    // default "127.0.0.1:PORT"
        std::optional<std::string> origin;  // no Origin header when empty
        std::string target = "/cometd";
        int receiveBufferBytes = 0;  // 0: the system's default
    };

    WsTestClient() = default;
    ~WsTestClient();

    // The HTTP status of the upgrade (101 when it succeeded, 0 when nothing answered).
    int open(std::uint16_t port, const Options& options);
    int open(std::uint16_t port) { return open(port, Options{}); }

    void sendText(const std::string& text);
    void send(const Json& message) { sendText(message.dump()); }

    // The next frame, or nullopt when none arrived in time (a failure unless `quiet`) or the
    // connection closed.
    std::optional<std::string> readFrame(Duration timeout = kTimeout, bool quiet = false);
    // The first message (from any frame, earlier ones included) that `match` accepts;
    // messages passed over are kept for later calls.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match,
                                const std::string& what, Duration timeout = kTimeout);
    // The messages passed over so far (kept for later calls) that `match` accepts.
    std::size_t countKept(const std::function<bool(const Json&)>& match) const;
    // Takes them out, in the order they arrived.
    std::vector<Json> takeKept(const std::function<bool(const Json&)>& match);
    // The reply whose "id" is `id`.
    std::optional<Json> waitForReply(const std::string& id, Duration timeout = kTimeout);
    // True when the server closed the connection in time; `code` gets the close code.
    bool waitClosed(Duration timeout, int* code = nullptr);

    // Bayeux steps; each sends one message and returns its reply.
    // `ext` members join the token in the handshake's ext.
    std::optional<Json> handshake(const std::string& token, const Json& ext = Json::object());
    // `ext` is sent as the connect's ext when it is not null.
    std::optional<Json> connect(int timeout = 0, const Json& ext = nullptr);
    std::optional<Json> subscribe(const std::string& channel);
    std::optional<Json> publish(const std::string& channel, const Json& data);
    // Handshake with `token`, then the first connect; true when both succeeded.
    bool join(const std::string& token);

    const std::string& clientId() const { return clientId_; }
    // Speaks for `clientId` from now on (a page that comes back on a new socket).
    void useClientId(std::string clientId) { clientId_ = std::move(clientId); }
    std::string nextId() { return std::to_string(++lastId_); }

  private:
    bool runUntil(const bool& done, Duration timeout);

    boost::asio::io_context io_;
    std::optional<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
    boost::beast::flat_buffer buffer_;
    std::deque<Json> pending_;
    std::string clientId_;
    int lastId_ = 0;
    bool closed_ = false;
};

}  // namespace orlix::testing

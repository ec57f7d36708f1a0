#include "WsTestClient.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

namespace orlix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

bool runFor(asio::io_context& io, const bool& done, std::chrono::milliseconds timeout) {
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.run_one_until(deadline);
    }
    return done;
}

tcp::endpoint loopback(std::uint16_t port) {
    return {asio::ip::address_v4::loopback(), port};
}

}  // namespace

HttpResult httpRequest(std::uint16_t port, const std::string& target,
                       const std::optional<std::string>& host, const std::string& method) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    HttpResult result;
    bool done = false;
    http::request<http::empty_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, host.value_or("127.0.0.1:" + std::to_string(port)));
    http::response_parser<http::string_body> parser;
    // A HEAD response announces a body length but carries no body.
    parser.skip(method == "HEAD");
    beast::flat_buffer buffer;
    stream.expires_after(std::chrono::seconds(10));
    stream.async_connect(loopback(port), [&](beast::error_code error) {
        if (error) {
            done = true;
            return;
        }
        http::async_write(stream, request, [&](beast::error_code error, std::size_t) {
            if (error) {
                done = true;
                return;
            }
            http::async_read(stream, buffer, parser, [&](beast::error_code error, std::size_t) {
                if (!error) {
                    const auto& response = parser.get();
                    result.status = static_cast<int>(response.result_int());
                    result.contentType = std::string(response[http::field::content_type]);
                    result.body = response.body();
                }
                done = true;
            });
        });
    });
    if (!runFor(io, done, std::chrono::seconds(10))) {
        ADD_FAILURE() << "no HTTP response to " << method << " " << target;
    }
    return result;
}

WsTestClient::~WsTestClient() {
    if (ws_) {
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
    }
}

bool WsTestClient::runUntil(const bool& done, Duration timeout) {
    return runFor(io_, done, timeout);
}

int WsTestClient::open(std::uint16_t port, const Options& options) {
    ws_.emplace(io_);
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    socket.open(tcp::v4());
    if (options.receiveBufferBytes > 0) {
        socket.set_option(asio::socket_base::receive_buffer_size(options.receiveBufferBytes));
    }
    if (options.origin) {
        ws_->set_option(websocket::stream_base::decorator(
            [origin = *options.origin](websocket::request_type& request) {
                request.set(http::field::origin, origin);
            }));
    }
    websocket::response_type response;
    bool done = false;
    beast::error_code result;
    const auto host = options.host.value_or("127.0.0.1:" + std::to_string(port));
    beast::get_lowest_layer(*ws_).async_connect(loopback(port), [&](beast::error_code error) {
        if (error) {
            result = error;
            done = true;
            return;
        }
        ws_->async_handshake(response, host, options.target, [&](beast::error_code error) {
            result = error;
            done = true;
        });
    });
    if (!runUntil(done, kTimeout)) {
        ADD_FAILURE() << "the WebSocket upgrade got no answer";
        return 0;
    }
    return static_cast<int>(response.result_int());
}

void WsTestClient::sendText(const std::string& text) {
    bool done = false;
    beast::error_code result;
    ws_->text(true);
    ws_->async_write(asio::buffer(text), [&](beast::error_code error, std::size_t) {
        result = error;
        done = true;
    });
    if (!runUntil(done, kTimeout)) {
        ADD_FAILURE() << "sending a frame did not finish";
    } else if (result) {
        ADD_FAILURE() << "sending a frame failed: " << result.message();
    }
}

std::optional<std::string> WsTestClient::readFrame(Duration timeout, bool quiet) {
    if (closed_) {
        return std::nullopt;
    }
    bool done = false;
    beast::error_code result;
    ws_->async_read(buffer_, [&](beast::error_code error, std::size_t) {
        result = error;
        done = true;
    });
    if (!runUntil(done, timeout)) {
        // Abandon the read by closing; the client is not used again after a timeout.
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().cancel(ignored);
        runUntil(done, kTimeout);
        closed_ = true;
        if (!quiet) {
            ADD_FAILURE() << "no frame arrived within " << timeout.count() << " ms";
        }
        return std::nullopt;
    }
    if (result) {
        closed_ = true;
        if (!quiet) {
            ADD_FAILURE() << "the connection ended while a frame was awaited: " << result.message();
        }
        return std::nullopt;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return text;
}

std::optional<WsTestClient::Json> WsTestClient::waitFor(
    const std::function<bool(const Json&)>& match, const std::string& what, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (match(*it)) {
                Json found = std::move(*it);
                pending_.erase(it);
                return found;
            }
        }
        const auto left =
            std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "timed out waiting for " << what;
            return std::nullopt;
        }
        auto frame = readFrame(left, true);
        if (!frame) {
            ADD_FAILURE() << "no " << what << " (connection closed or timed out)";
            return std::nullopt;
        }
        const Json parsed = Json::parse(*frame, nullptr, false);
        if (!parsed.is_array()) {
            ADD_FAILURE() << "the server sent a frame that is not a JSON array: " << *frame;
            return std::nullopt;
        }
        for (const auto& message : parsed) {
            pending_.push_back(message);
        }
    }
}

std::size_t WsTestClient::countKept(const std::function<bool(const Json&)>& match) const {
    return static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), match));
}

std::vector<WsTestClient::Json> WsTestClient::takeKept(
    const std::function<bool(const Json&)>& match) {
    std::vector<Json> taken;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (match(*it)) {
            taken.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

std::optional<WsTestClient::Json> WsTestClient::waitForReply(const std::string& id,
                                                             Duration timeout) {
    return waitFor([&](const Json& m) { return m.contains("id") && m["id"] == id; },
                   "the reply with id " + id, timeout);
}

bool WsTestClient::waitClosed(Duration timeout, int* code) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
        const auto left =
            std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readFrame(left, true)) {
            break;
        }
    }
    if (code) {
        *code = static_cast<int>(ws_->reason().code);
    }
    return closed_ && std::chrono::steady_clock::now() < deadline;
}

std::optional<WsTestClient::Json> WsTestClient::handshake(const std::string& token,
                                                          const Json& ext) {
    const auto id = nextId();
    Json fullExt = ext;
    fullExt["token"] = token;
    send({{"id", id},
          {"channel", "/meta/handshake"},
          {"version", "1.0"},
          {"minimumVersion", "1.0"},
          {"supportedConnectionTypes", {"websocket"}},
          {"ext", fullExt}});
    auto reply = waitForReply(id);
    if (reply && reply->value("successful", false)) {
        clientId_ = reply->value("clientId", "");
    }
    return reply;
}

std::optional<WsTestClient::Json> WsTestClient::connect(int timeout, const Json& ext) {
    const auto id = nextId();
    Json message = {{"id", id},
                    {"channel", "/meta/connect"},
                    {"clientId", clientId_},
                    {"connectionType", "websocket"},
                    {"advice", {{"timeout", timeout}}}};
    if (!ext.is_null()) {
        message["ext"] = ext;
    }
    send(message);
    return waitForReply(id);
}

std::optional<WsTestClient::Json> WsTestClient::subscribe(const std::string& channel) {
    const auto id = nextId();
    send({{"id", id},
          {"channel", "/meta/subscribe"},
          {"clientId", clientId_},
          {"subscription", channel}});
    return waitForReply(id);
}

std::optional<WsTestClient::Json> WsTestClient::publish(const std::string& channel,
                                                        const Json& data) {
    const auto id = nextId();
    send({{"id", id}, {"channel", channel}, {"clientId", clientId_}, {"data", data}});
    return waitForReply(id);
}

bool WsTestClient::join(const std::string& token) {
    auto shake = handshake(token);
    if (!shake || !shake->value("successful", false)) {
        return false;
    }
    auto first = connect(0);
    return first && first->value("successful", false);
}

}  // namespace orlix::testing

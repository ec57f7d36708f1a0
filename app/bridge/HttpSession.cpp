/*
 * Serves one connection as a chain of asynchronous steps: read a request, decide on it, write the
 * reply, then read again while the connection is kept alive. The handler of each read or write
 * holds a shared pointer to the session, which keeps it alive between steps, so a session must be
 * owned by a shared_ptr before run(). An upgrade leaves the chain: the socket moves to a
 * BayeuxSession. Errors, closing replies, upgrades and abort() all end in finish(), which takes
 * the session out of the context once.
 */
#include "bridge/HttpSession.hpp"

#include <chrono>

#include <boost/beast/websocket/rfc6455.hpp>

#include "bridge/AccessPolicy.hpp"
#include "bridge/BayeuxSession.hpp"
#include "bridge/BridgeLog.hpp"

namespace orlix::bridge {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Only GET, HEAD and the upgrade are served: none needs a large body.
constexpr std::uint64_t kBodyLimit = 64 * 1024;

}  // namespace

HttpSession::HttpSession(boost::asio::ip::tcp::socket socket,
                         std::shared_ptr<ServerContext> context)
    : stream_(std::move(socket)), context_(std::move(context)) {}

void HttpSession::run() {
    context_->add(shared_from_this());
    doRead();
}

void HttpSession::doRead() {
    // A Beast parser reads a single message, so each request gets a new one. buffer_ stays, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // Set anew for each read, so a kept-alive connection that sends no further request also ends
    // after 30 seconds.
    stream_.expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
}

void HttpSession::onRead(beast::error_code error) {
    if (error) {
        // end_of_stream, timeouts and malformed requests alike just end the connection.
        finish();
        return;
    }
    handle(parser_->release());
}

void HttpSession::handle(Request request) {
    const auto port = context_->port;
    // Checked before anything else, so uploads, upgrades and files alike pass through it. Turning
    // keep-alive off makes onWrite() close the connection after the reply.
    if (!isAllowedHost(view(request[http::field::host]), port)) {
        auto response = StaticFiles::textResponse(request, http::status::forbidden, "Forbidden");
        response.keep_alive(false);
        send(std::move(response));
        return;
    }
    if (beast::websocket::is_upgrade(request)) {
        const auto target = request.target();
        const auto path = target.substr(0, target.find('?'));
        if (path != BayeuxServer::kBayeuxPath) {
            auto response =
                StaticFiles::textResponse(request, http::status::not_found, "Not Found");
            response.keep_alive(false);
            send(std::move(response));
            return;
        }
        // Only an Origin that is present gets compared; an upgrade without the field goes on.
        const auto origin = request.find(http::field::origin);
        if (origin != request.end() && !isAllowedOrigin(view(origin->value()), port)) {
            logBridgeWarning("Refused a WebSocket upgrade from a foreign origin");
            auto response =
                StaticFiles::textResponse(request, http::status::forbidden, "Forbidden");
            response.keep_alive(false);
            send(std::move(response));
            return;
        }
        // Once the socket is released, stream_ no longer has an open one, so finish() closes
        // nothing and just removes this session from the context. The new session then owns the
        // connection.
        stream_.expires_never();
        auto session = std::make_shared<BayeuxSession>(stream_.release_socket(), context_);
        finish();
        session->run(std::move(request));
        return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        auto response = StaticFiles::textResponse(request, http::status::method_not_allowed,
                                                  "Method Not Allowed");
        response.set(http::field::allow, "GET, HEAD");
        send(std::move(response));
        return;
    }
    const auto file = context_->files.resolve(view(request.target()));
    auto fileResponse = file ? context_->files.fileResponse(request, *file) : std::nullopt;
    if (!fileResponse) {
        send(StaticFiles::textResponse(request, http::status::not_found, "Not Found"));
        return;
    }
    // HEAD gets the fields of the GET answer without its body. The length is set from the file's
    // body after the fields are copied: a file of 5120 bytes gives Content-Length 5120 and no
    // bytes after the header.
    if (request.method() == http::verb::head) {
        http::response<http::empty_body> head{http::status::ok, request.version()};
        head.base() = fileResponse->base();
        head.content_length(fileResponse->body().size());
        head.keep_alive(request.keep_alive());
        send(std::move(head));
        return;
    }
    send(std::move(*fileResponse));
}

template <class Response>
void HttpSession::send(Response response) {
    // async_write only refers to the message, which must live until the write completes. response_
    // holds it as shared_ptr<void>, so one member serves both body types.
    auto shared = std::make_shared<Response>(std::move(response));
    response_ = shared;
    const bool keepAlive = shared->keep_alive();
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), keepAlive](beast::error_code error, std::size_t) {
                          self->onWrite(keepAlive, error);
                      });
}

void HttpSession::onWrite(bool keepAlive, beast::error_code error) {
    response_.reset();
    if (error || !keepAlive) {
        beast::error_code ignored;
        // Ends the sending side first, so the client sees the end of the stream after the reply.
        stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        finish();
        return;
    }
    doRead();
}

void HttpSession::abort() {
    finish();
}

void HttpSession::finish() {
    // Closing the stream cancels a read or write under way, and its handler then arrives here
    // again with an error. The flag makes that second call do nothing.
    if (finished_) {
        return;
    }
    finished_ = true;
    if (stream_.socket().is_open()) {
        stream_.close();
    }
    context_->remove(this);
}

}  // namespace orlix::bridge

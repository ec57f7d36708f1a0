#include "bridge/transport/HttpConnection.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <variant>

#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "bridge/BridgeSettings.hpp"
#include "bridge/BridgeLog.hpp"
#include "bridge/transport/AccessPolicy.hpp"
#include "bridge/transport/BasePath.hpp"
#include "bridge/transport/ClientAddress.hpp"
#include "bridge/transport/ConnectionEnds.hpp"
#include "bridge/transport/ForwardedAddress.hpp"
#include "bridge/transport/IoThread.hpp"
#include "bridge/transport/PhaseTable.hpp"
#include "bridge/transport/PollingSocket.hpp"
#include "bridge/transport/StaticFiles.hpp"
#include "bridge/transport/WebSocketRules.hpp"

namespace orlix::bridge {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

// The request line and header fields come at once from any client; a client that trickles
// them would hold its connection. The body (none is expected) and the answer get longer.
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
// Covers the rest of a request after its header and, started anew, the write of each answer.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// GET, HEAD and the upgrade need no large body; a long-polling request has the bound of a
// WebSocket frame instead.
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// After a refusal, what the peer still sends is read for this long and this much at most.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = 1024 * 1024;

// A TLS client has this long to finish its handshake (a browser needs milliseconds).
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);

// Whether the browser asks for something to show in a window: a browser that says what it
// fetches (Sec-Fetch-Dest) says so; one that does not gets the page.
bool isNavigation(const http::request<http::string_body>& request) {
    const auto destination = request.find("Sec-Fetch-Dest");
    if (destination == request.end()) {
        return true;
    }
    const auto value = view(destination->value());
    return value == "document" || value == "iframe" || value == "frame";
}

// The refusal's page (or, for a module or a page's request, its reason in one line), with the
// fields of the server's other answers; the connection ends after it, like after any refusal.
http::response<http::string_body> accessRefusalResponse(
    const http::request<http::string_body>& request, const AccessRefusal& refusal) {
    auto response = StaticFiles::textResponse(request, http::status::forbidden, "");
    if (isNavigation(request)) {
        response.set(http::field::content_type, "text/html; charset=utf-8");
        StaticFiles::setFramePolicy(response);
        response.body() = refusal.page();
    } else {
        response.body() = refusal.reason();
    }
    response.prepare_payload();
    response.keep_alive(false);
    return response;
}

// A request whose framing the server does not trust: the body length is ambiguous, so what
// follows it could be read as another request.
bool hasAmbiguousBody(const http::request<http::string_body>& request) {
    // Without Transfer-Encoding there is nothing for a Content-Length to contradict. With it, a
    // Content-Length beside it is turned down, and so is a coding list that does not end in
    // chunked.
    if (request.count(http::field::transfer_encoding) == 0) {
        return false;
    }
    return request.count(http::field::content_length) > 0 || !request.chunked();
}

// "application/json", with any parameters ("; charset=UTF-8"), in any letter case.
bool isJsonContent(std::string_view type) {
    // ` Application/JSON ; charset=UTF-8` is cut at the semicolon, trimmed to 16 characters and
    // compared in lower case. The cast to unsigned char is needed because `tolower` is undefined
    // for other negative values than EOF.
    auto media = type.substr(0, type.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) {
        media.remove_suffix(1);
    }
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) {
        media.remove_prefix(1);
    }
    constexpr std::string_view kJson = "application/json";
    return media.size() == kJson.size() &&
           std::equal(media.begin(), media.end(), kJson.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Where long-polling requests go: the Bayeux path, or below it the meta channel's name (or
// nothing), which the published client appends to a request's path.
bool isPollPath(std::string_view target) {
    const auto path = target.substr(0, target.find('?'));
    const std::string_view bayeux = kBayeuxPath;
    if (path == bayeux) {
        return true;
    }
    if (!path.starts_with(bayeux) || path.size() == bayeux.size() || path[bayeux.size()] != '/') {
        return false;
    }
    const auto name = path.substr(bayeux.size() + 1);
    for (const std::string_view channel :
         {"", "handshake", "connect", "subscribe", "unsubscribe", "disconnect"}) {
        if (name == channel) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The peer's address is read from the member, as the parameter has been moved from by then. It is
// read now and kept because a socket that has been closed can no longer tell it.
template <class Stream>
HttpConnection<Stream>::HttpConnection(Stream stream, boost::asio::io_context& io,
                                       std::shared_ptr<ConnectionOwner> owner)
    : stream_(std::move(stream))
    , io_(io)
    , owner_(std::move(owner))
    , remote_(peerOf(beast::get_lowest_layer(stream_).socket()))
    , peer_(peerAddressOf(beast::get_lowest_layer(stream_).socket())) {}

template <class Stream>
void HttpConnection<Stream>::run() {
    owner_->connectionOpened(this->shared_from_this());
    if constexpr (kIsTls<Stream>) {
        auto& lowest = beast::get_lowest_layer(stream_);
        lowest.expires_after(kHandshakeTimeout);
        beast::async_detect_ssl(
            lowest, buffer_, [self = this->shared_from_this()](beast::error_code error, bool tls) {
                self->onDetected(error, tls);
            });
    } else {
        doRead();
    }
}

template <class Stream>
void HttpConnection<Stream>::onDetected(beast::error_code error, bool tls) {
    if constexpr (kIsTls<Stream>) {
        if (error) {
            fail(error, "the TLS handshake");
            return;
        }
        if (!tls) {
            readPlainRequest();
            return;
        }
        // What detection read is the start of the handshake.
        stream_.async_handshake(
            boost::asio::ssl::stream_base::server, buffer_.data(),
            [self = this->shared_from_this()](beast::error_code error, std::size_t used) {
                self->buffer_.consume(used);
                self->onHandshake(error);
            });
    }
}

template <class Stream>
void HttpConnection<Stream>::onHandshake(beast::error_code error) {
    if (!error) {
        doRead();
        return;
    }
    if (isOrdinaryEnd(error)) {
        fail(error, "the TLS handshake");
        return;
    }
    owner_->refused("TLS handshake",
                    "The TLS handshake with " + remote_ + " failed: " + error.message() +
                        " (a browser that does not trust the certificate ends it so)");
    step(HttpEvent::Ended);
}

template <class Stream>
void HttpConnection<Stream>::readPlainRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    http::async_read_header(
        beast::get_lowest_layer(stream_), buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code error, std::size_t) {
            self->refusePlainHttp(error);
        });
}

template <class Stream>
void HttpConnection<Stream>::refusePlainHttp(beast::error_code readError) {
    if (readError && isOrdinaryEnd(readError)) {
        fail(readError, "reading plain HTTP on the TLS port");
        return;
    }
    const Request& request = parser_->get();
    const auto host = view(request[http::field::host]);
    // Only a name of this server's goes into the answer.
    const bool named = !readError && !host.empty() && owner_->access().allowsHost(host, "https");
    auto response = StaticFiles::textResponse(
        request, http::status::bad_request,
        named ? "This port speaks HTTPS; use https://" + std::string(host) + "/ instead."
              : std::string("This port speaks HTTPS; use an https:// address instead."));
    response.version(11);
    response.keep_alive(false);
    owner_->refused("plain HTTP", "Answered plain HTTP from " + remote_ +
                                      " on the TLS port with 400 (use https://)");
    step(HttpEvent::PlainHttpRefused);
    auto shared = std::make_shared<http::response<http::string_body>>(std::move(response));
    response_ = shared;
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_write(beast::get_lowest_layer(stream_), *shared,
                      [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                          self->response_.reset();
                          if (error) {
                              self->fail(error, "writing");
                              return;
                          }
                          self->step(HttpEvent::WrittenLast);
                      });
}

template <class Stream>
void HttpConnection<Stream>::doRead() {
    // A Beast parser serves one message, so each request gets a new one, while `buffer_` stays
    // because it may already hold the start of the next request. The header deadline also covers
    // the wait for that request: a kept-alive connection that stays idle for 5 seconds ends.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // Beast compares a Content-Length with the limit while it parses the header, before the path
    // can be looked at, so the larger of the two bounds has to stand first.
    parser_->body_limit(std::max<std::uint64_t>(kBodyLimit, owner_->maxPollBytes()));
    beast::get_lowest_layer(stream_).expires_after(kHeaderTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code error, std::size_t) {
            self->onHeaderRead(error);
        });
}

template <class Stream>
void HttpConnection<Stream>::onHeaderRead(beast::error_code error) {
    // A request without a body is complete after its header and needs no second read. Errors take
    // the same way, so that `onRead` alone decides how they are answered.
    if (error || parser_->is_done()) {
        onRead(error);
        return;
    }
    // The parser took any body up to the larger bound; the request's own is checked here.
    const auto& header = parser_->get();
    const auto& base = owner_->basePath();
    const std::string_view target = view(header.target());
    const bool polls = header.method() == http::verb::post &&
                       base.placeOf(target) == BasePath::Place::Inside &&
                       isPollPath(base.local(target));
    const std::uint64_t limit = polls ? owner_->maxPollBytes() : kBodyLimit;
    // Outside the poll path a Content-Length of 100000 exceeds 65536 and is refused before its
    // body is read. A chunked body states no length, counts as 0 here and is stopped by the
    // parser's limit, set next.
    if (parser_->content_length().value_or(0) > limit) {
        refuse(header, http::status::payload_too_large, "Payload Too Large");
        return;
    }
    parser_->body_limit(limit);
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                         self->onRead(error);
                     });
}

template <class Stream>
void HttpConnection<Stream>::onRead(beast::error_code error) {
    assertOnIoThread(io_);
    if (!error) {
        handle(parser_->release());
        return;
    }
    // Comes first because `end_of_stream` and `partial_message` belong to the same error category
    // that is answered with 400 below, and a peer that has gone needs no answer.
    if (isOrdinaryEnd(error)) {
        fail(error, "reading");
        return;
    }
    // What was parsed so far gives the version to answer in.
    const Request& partial = parser_->get();
    if (error == http::error::header_limit) {
        refuse(partial, http::status::request_header_fields_too_large,
               "Request Header Fields Too Large");
    } else if (error == http::error::body_limit) {
        refuse(partial, http::status::payload_too_large, "Payload Too Large");
    } else if (error.category() == http::make_error_code(http::error::bad_method).category()) {
        refuse(partial, http::status::bad_request, "Bad Request");
    } else {
        fail(error, "reading");
    }
}

template <class Stream>
void HttpConnection<Stream>::handle(Request request) {
    assertOnIoThread(io_);
    if (peer_) {
        owner_->requestRead(*this, *peer_, request);
    }
    // HTTP/1.0 may leave the Host out; no version may name two, of which one would go unchecked.
    const std::size_t hosts = request.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && request.version() >= 11)) {
        refuse(request, http::status::bad_request, "Bad Request");
        return;
    }
    if (hasAmbiguousBody(request)) {
        refuse(request, http::status::bad_request, "Bad Request");
        return;
    }
    const auto origin = request.find(http::field::origin);
    const auto forwarded =
        peer_ ? forwardedAddressOf(*peer_, request, owner_->trustedProxies()) : ForwardedAddress{};
    if (const auto refusal = owner_->access().check(
            view(request[http::field::host]),
            origin == request.end() ? std::nullopt : std::optional(view(origin->value())),
            schemeOf<Stream>(), forwarded)) {
        owner_->accessRefused(*refusal, remote_);
        answer(accessRefusalResponse(request, *refusal));
        return;
    }
    const auto& base = owner_->basePath();
    const std::string_view target = view(request.target());
    switch (base.placeOf(target)) {
        case BasePath::Place::Outside:
            answer(StaticFiles::textResponse(request, http::status::not_found, "Not Found"));
            return;
        case BasePath::Place::Bare: {
            // The page's relative addresses need its folder's slash.
            auto response = StaticFiles::textResponse(request, http::status::moved_permanently,
                                                      "Moved Permanently");
            const auto query = target.find('?');
            response.set(
                http::field::location,
                base.text() + std::string(query == std::string_view::npos ? std::string_view()
                                                                          : target.substr(query)));
            answer(std::move(response));
            return;
        }
        case BasePath::Place::Inside:
            break;
    }
    std::string local(base.local(target));
    if (beast::websocket::is_upgrade(request)) {
        upgrade(std::move(request), local);
        return;
    }
    if (request.method() == http::verb::post && isPollPath(local)) {
        poll(std::move(request));
        return;
    }
    if (peer_ && owner_->answerRoute(local, request, *peer_, remote_, this->shared_from_this())) {
        // Answered at once, closed unanswered, or its token waits for its turn.
        step(HttpEvent::RouteWaits);
        return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        auto response = StaticFiles::textResponse(request, http::status::method_not_allowed,
                                                  "Method Not Allowed");
        response.set(http::field::allow, "GET, HEAD");
        answer(std::move(response));
        return;
    }
    const auto file = owner_->files().resolve(local);
    auto answer = file ? owner_->files().fileResponse(request, *file) : std::nullopt;
    if (!answer) {
        this->answer(StaticFiles::textResponse(request, http::status::not_found, "Not Found"));
        return;
    }
    std::visit([&](auto& response) { sendFile(request, std::move(response)); }, *answer);
}

template <class Stream>
template <class Response>
void HttpConnection<Stream>::sendFile(const Request& request, Response response) {
    // A HEAD, and a 304, carry the fields of the answer without its body.
    if (request.method() == http::verb::head || response.result() == http::status::not_modified) {
        http::response<http::empty_body> head{response.result(), request.version()};
        head.base() = response.base();
        if (response.result() == http::status::ok) {
            head.content_length(response.payload_size());
        }
        head.keep_alive(request.keep_alive());
        answer(std::move(head));
        return;
    }
    answer(std::move(response));
}

template <class Stream>
void HttpConnection<Stream>::upgrade(Request request, std::string_view target) {
    const auto path = target.substr(0, target.find('?'));
    if (path != kBayeuxPath) {
        refuse(request, http::status::not_found, "Not Found");
        return;
    }
    // The WebSocket library takes the first of repeated fields and does not decode the key.
    if (request.count(http::field::sec_websocket_key) != 1 ||
        !isValidWebSocketKey(view(request[http::field::sec_websocket_key])) ||
        request.count(http::field::sec_websocket_version) > 1) {
        refuse(request, http::status::bad_request, "Bad Request");
        return;
    }
    if (owner_->pageSocketsFull()) {
        logBridgeWarning("Refused a WebSocket upgrade: the server holds " +
                         std::to_string(owner_->maxPages()) + " pages");
        auto response =
            StaticFiles::textResponse(request, http::status::service_unavailable, "Too Many Pages");
        response.set(http::field::retry_after, "5");
        response.keep_alive(false);
        answer(std::move(response));
        return;
    }
    beast::get_lowest_layer(stream_).expires_never();
    // A page may send its first frames without waiting for the 101: they were read with the
    // request and go on with the socket.
    auto earlyBytes = beast::buffers_to_string(buffer_.data());
    auto owner = owner_;
    if constexpr (kIsTls<Stream>) {
        // The TLS session goes on under the WebSocket.
        auto stream = std::move(stream_);
        step(HttpEvent::Upgraded);
        owner->upgradeToPage(std::move(stream), std::move(earlyBytes), std::move(request));
    } else {
        auto socket = stream_.release_socket();
        step(HttpEvent::Upgraded);
        owner->upgradeToPage(PlainStream(std::move(socket)), std::move(earlyBytes),
                             std::move(request));
    }
}

template <class Stream>
void HttpConnection<Stream>::poll(Request request) {
    if (!isJsonContent(view(request[http::field::content_type]))) {
        refuse(request, http::status::unsupported_media_type, "Unsupported Media Type");
        return;
    }
    pollVersion_ = request.version();
    pollKeepAlive_ = request.keep_alive();
    // Nothing is read until the answer: the link bounds how long it is held.
    beast::get_lowest_layer(stream_).expires_never();
    if (!peer_) {
        step(HttpEvent::Ended);
        return;
    }
    owner_->pollArrived(this->shared_from_this(), remote_, *peer_, std::move(request));
}

template <class Stream>
void HttpConnection<Stream>::waitFor(std::shared_ptr<PollingSocket> link) {
    link_ = std::move(link);
    step(HttpEvent::LinkWaits);
}

template <class Stream>
void HttpConnection<Stream>::respond(std::string batch, bool close) {
    assertOnIoThread(io_);
    link_.reset();
    step(HttpEvent::LinkAnswers);
    const bool last = phase_ == HttpPhase::AnsweringPollToClose;
    if (!last && phase_ != HttpPhase::AnsweringPoll) {
        return;  // closed meanwhile
    }
    http::response<http::string_body> response{http::status::ok, pollVersion_};
    response.set(http::field::content_type, "application/json;charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::move(batch);
    response.prepare_payload();
    response.keep_alive(pollKeepAlive_ && !close && !last);
    send(std::move(response));
}

template <class Stream>
void HttpConnection<Stream>::answerRoute(http::response<http::string_body> response) {
    assertOnIoThread(io_);
    const auto self = this->shared_from_this();  // the hold ends as the answer starts
    answer(std::move(response));
}

template <class Stream>
void HttpConnection<Stream>::goAway() {
    step(HttpEvent::ServerStops);
}

template <class Stream>
void HttpConnection<Stream>::graceOver() {
    assertOnIoThread(io_);
    step(HttpEvent::GraceOver);
}

template <class Stream>
void HttpConnection<Stream>::step(HttpEvent event) {
    assertOnIoThread(io_);
    phases::step(phase_, event,
                 [this](const HttpTransition& transition) { return perform(transition.action); });
}

template <class Stream>
std::optional<HttpEvent> HttpConnection<Stream>::perform(HttpAction action) {
    switch (action) {
        case HttpAction::None:
            break;
        case HttpAction::ReadRequest:
            doRead();
            break;
        case HttpAction::ReadAfterPoll:
            if (peer_) {
                // Between requests it is nobody's page yet again.
                owner_->pollAnswered(this->shared_from_this(), *peer_);
            }
            doRead();
            break;
        case HttpAction::HoldSelf:
            awaitingRoute_ = this->shared_from_this();
            break;
        case HttpAction::ReleaseHold:
            awaitingRoute_.reset();
            break;
        case HttpAction::AskLink:
            if (auto link = link_) {
                link->graceOver();  // answers this request, and the link's others, and ends
            }
            return HttpEvent::LinkDone;
        case HttpAction::DrainThenClose:
            drainThenClose(true);
            break;
        case HttpAction::DrainTcpThenClose:
            drainThenClose(false);
            break;
        case HttpAction::Close:
            close();
            break;
    }
    return std::nullopt;
}

template <class Stream>
void HttpConnection<Stream>::refuse(const Request& request, http::status status,
                                    std::string_view text) {
    auto response = StaticFiles::textResponse(request, status, text);
    response.keep_alive(false);
    answer(std::move(response));
}

template <class Stream>
template <class Response>
void HttpConnection<Stream>::answer(Response response) {
    step(HttpEvent::Answered);
    if (phase_ == HttpPhase::Answering) {
        send(std::move(response));
    }
}

template <class Stream>
template <class Response>
void HttpConnection<Stream>::send(Response response) {
    // The write refers to the message without copying it, so the message must outlive this
    // function; `response_` holds it until `onWrite`.
    auto shared = std::make_shared<Response>(std::move(response));
    response_ = shared;
    const bool keepAlive = shared->keep_alive();
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_write(
        stream_, *shared,
        [self = this->shared_from_this(), keepAlive](beast::error_code error, std::size_t) {
            self->onWrite(keepAlive, error);
        });
}

template <class Stream>
void HttpConnection<Stream>::onWrite(bool keepAlive, beast::error_code error) {
    assertOnIoThread(io_);
    response_.reset();
    if (error) {
        fail(error, "writing");
        return;
    }
    step(keepAlive ? HttpEvent::Written : HttpEvent::WrittenLast);
}

template <class Stream>
void HttpConnection<Stream>::drainThenClose(bool endTlsSession) {
    buffer_.consume(buffer_.size());
    // One deadline for the whole drain.
    beast::get_lowest_layer(stream_).expires_after(kDrainTime);
    if constexpr (kIsTls<Stream>) {
        if (endTlsSession) {
            // The TLS session's own end tells the peer that nothing more comes.
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
                self->step(HttpEvent::Ended);
            });
            return;
        }
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send,
                                                       ignored);
    drainSome();
}

template <class Stream>
void HttpConnection<Stream>::drainSome() {
    constexpr std::size_t kChunk = 16 * 1024;
    // Plain TCP (on the TLS port only when the client spoke plain HTTP).
    beast::get_lowest_layer(stream_).async_read_some(
        buffer_.prepare(kChunk),
        [self = this->shared_from_this()](beast::error_code error, std::size_t count) {
            self->drained_ += count;
            if (error || self->drained_ >= kDrainBytes || self->phase_ != HttpPhase::Draining) {
                self->step(HttpEvent::Ended);
                return;
            }
            self->drainSome();
        });
}

template <class Stream>
void HttpConnection<Stream>::fail(beast::error_code error, std::string_view what) {
    logConnectionEnd("The HTTP connection of " + remote_, what, error);
    step(HttpEvent::Ended);
}

template <class Stream>
void HttpConnection<Stream>::abort() {
    step(HttpEvent::Ended);
}

template <class Stream>
void HttpConnection<Stream>::close() {
    const auto self = std::move(awaitingRoute_);
    if (auto link = std::move(link_)) {
        link->dropped(this);
    }
    if (phase_ != HttpPhase::HandedOver) {
        auto& lowest = beast::get_lowest_layer(stream_);
        if (lowest.socket().is_open()) {
            lowest.close();
        }
    }
    owner_->connectionClosed(this);
}

// The template's bodies are in this source file, so each stream type in use has to be instantiated
// here; a further one needs its own line, or linking fails.
template class HttpConnection<PlainStream>;
template class HttpConnection<TlsStream>;

}  // namespace orlix::bridge

#include "bridge/transport/PageSocket.hpp"

#include <boost/asio/post.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "bridge/BridgeLog.hpp"
#include "bridge/bayeux/JsonText.hpp"
#include "bridge/bayeux/TimeSync.hpp"
#include "bridge/transport/AccessPolicy.hpp"
#include "bridge/transport/ConnectionEnds.hpp"
#include "bridge/transport/IoThread.hpp"

namespace orlix::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr const char* kVersion = "1.0";
constexpr auto kPausedRecheck = std::chrono::seconds(1);

std::string newClientId() {
    // Random (not sequential), so that one page cannot guess another's client.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

std::string unknownClient(std::string head) {
    return failed(std::move(head), "402::Unknown client",
                  R"(,"advice":{"reconnect":"handshake","interval":0})");
}

// A handshake's refusal: the page is told not to retry on its own.
std::string refusedHandshake(std::string head, std::string_view error) {
    return failed(std::move(head), error,
                  R"(,"version":"1.0","minimumVersion":"1.0",)"
                  R"("supportedConnectionTypes":["websocket"],"advice":{"reconnect":"none"})");
}

bool offersWebSocket(const BayeuxMessage& message) {
    if (!message.connectionTypes || message.connectionTypes->front() != '[') {
        return false;
    }
    bool offered = false;
    json::forEachElement(*message.connectionTypes, [&](std::string_view type) {
        offered = offered || json::stringOf(type) == "websocket";
    });
    return offered;
}

}  // namespace

PageSocket::PageSocket(asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                       std::string earlyBytes)
    : ws_(std::move(socket), std::move(earlyBytes))
    , context_(std::move(context))
    , idleTimer_(ws_.get_executor())
    , retryTimer_(ws_.get_executor()) {
    remote_ = peerOf(beast::get_lowest_layer(ws_).socket());
}

PageSocket::~PageSocket() = default;

void PageSocket::run(beast::http::request<beast::http::string_body> request) {
    context_->add(shared_from_this());
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The size limit is enforced in onRead, not by the stream: the stream's own refusal tears
    // the connection down with the rest of the frame unread, so that the peer may get a reset
    // instead of the close frame.
    ws_.read_message_max(0);
    ws_.async_accept(
        request, [self = shared_from_this()](beast::error_code error) { self->onAccept(error); });
}

void PageSocket::onAccept(beast::error_code error) {
    assertOnIoThread(context_->io);
    if (error) {
        fail(error, "the WebSocket upgrade");
        return;
    }
    upgraded_ = true;
    ws_.text(true);
    ws_.auto_fragment(false);
    armIdleTimer();
    doRead();
}

void PageSocket::doRead() {
    constexpr std::size_t kReadChunk = 64 * 1024;
    ws_.async_read_some(
        buffer_, kReadChunk,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
}

void PageSocket::onRead(beast::error_code error) {
    assertOnIoThread(context_->io);
    if (error) {
        fail(error, "reading");
        return;
    }
    if (buffer_.size() > context_->options.maxFrameBytes) {
        // Close frame 1009; closing reads and discards the rest until the peer's close frame.
        buffer_.consume(buffer_.size());
        logBridgeWarning("Closed the front-end connection of " + remote_ +
                         ": a frame exceeded the size limit");
        closeGracefully(websocket::close_code::too_big, "frame too large");
        return;
    }
    if (!ws_.is_message_done()) {
        doRead();
        return;
    }
    frame_ = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    handleFrame();
}

void PageSocket::handleFrame() {
    messages_.clear();
    nextMessage_ = 0;
    const std::string_view text = frame_;
    const auto start = text.find_first_not_of(" \t\r\n");
    if (json::check(text) != json::Verdict::Ok) {
        reply(R"({"successful":false,"error":"400::Message is not JSON"})");
    } else if (text[start] == '[') {
        json::forEachElement(text.substr(start),
                             [this](std::string_view message) { messages_.push_back(message); });
        if (messages_.empty()) {
            reply(R"({"successful":false,"error":"400::Empty message batch"})");
        } else if (messages_.size() > context_->options.maxMessagesPerFrame) {
            logBridgeWarning("Refused a frame of " + std::to_string(messages_.size()) +
                             " messages from " + remote_);
            messages_.clear();
            reply(R"({"successful":false,"error":"400::Too many messages in one frame"})");
        }
    } else {
        messages_.push_back(text.substr(start, json::valueEnd(text, start) - start));
    }
    handleMessages();
}

void PageSocket::handleMessages() {
    paused_ = false;
    for (;;) {
        if (backlogged()) {
            // Goes on from wake(), or from the recheck for requests whose replies never came.
            // The wait holds the session, which has no read outstanding meanwhile.
            paused_ = true;
            retryTimer_.expires_after(kPausedRecheck);
            retryTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
                if (!error && self->paused_) {
                    self->handleMessages();
                }
            });
            return;
        }
        if (nextMessage_ >= messages_.size()) {
            break;
        }
        handleMessage(messages_[nextMessage_++]);
        if (closing_ || finished_) {
            return;
        }
    }
    messages_.clear();
    nextMessage_ = 0;
    frame_.clear();
    doRead();
}

bool PageSocket::backlogged() const {
    return (client_ && client_->backlogged()) || ownBytes_ > context_->options.maxQueuedBytes / 2;
}

void PageSocket::handleMessage(std::string_view text) {
    assertOnIoThread(context_->io);
    const auto message = BayeuxMessage::read(text);
    if (!message || !message->channel) {
        reply(failed(message ? message->replyHead() : "{", "400::Message is not a Bayeux message"));
        return;
    }
    if (json::depthOf(text) > context_->options.maxNesting + 1) {
        logBridgeWarning("Refused a message of " + remote_ + ": nested too deeply");
        reply(failed(message->replyHead(), "400::Message nested too deeply"));
        return;
    }
    const std::string_view channel = *message->channel;
    if (channel == "/meta/handshake") {
        handleHandshake(*message);
        return;
    }
    if (!isOwnClient(*message) && !(channel == "/meta/connect" && resume(*message))) {
        reply(unknownClient(message->replyHead()));
        return;
    }
    if (channel == "/meta/connect") {
        client_->handleConnect(*message);
    } else if (channel == "/meta/subscribe") {
        client_->handleSubscribe(*message);
    } else if (channel == "/meta/unsubscribe") {
        client_->handleUnsubscribe(*message);
    } else if (channel == "/meta/disconnect") {
        client_->handleDisconnect(*message);
    } else if (channel.starts_with("/meta/")) {
        reply(failed(message->replyHead(), "404::Unknown meta channel"));
    } else {
        client_->handlePublish(*message);
    }
}

void PageSocket::handleHandshake(const BayeuxMessage& message) {
    const auto receivedMs = hostTimeMs();
    const auto ext = message.parsedExt();
    const auto token = ext.find("token");
    const bool tokenMatches =
        token != ext.end() && token->is_string() &&
        constantTimeEquals(token->get_ref<const std::string&>(), context_->options.token);
    if (!tokenMatches) {
        logBridgeWarning("Refused a handshake from " + remote_ + ": missing or wrong token");
        reply(refusedHandshake(message.replyHead(), "403::Handshake denied"));
        return;
    }
    if (!offersWebSocket(message)) {
        reply(refusedHandshake(message.replyHead(), "406::Unsupported connection types"));
        return;
    }
    if (client_) {
        client_->end(false);  // a new handshake replaces the socket's client
    }
    if (context_->pageLimitReached()) {
        logBridgeWarning("Refused a handshake from " + remote_ + ": the server has " +
                         std::to_string(context_->options.maxPages) + " pages");
        reply(failed(message.replyHead(), "503::Too many pages",
                     R"(,"advice":{"reconnect":"handshake","interval":5000})"));
        return;
    }
    const auto ack = ext.find("ack");
    const bool acknowledged = ack != ext.end() && *ack == true;
    client_ = std::make_shared<PageSession>(newClientId(), context_, acknowledged);
    context_->addClient(client_);
    client_->attach(shared_from_this());
    cancelIdleTimer();

    nlohmann::json replyExt = {{"dashboard",
                                {{"session", context_->dashboardSession->get()},
                                 {"instance", context_->options.instanceId}}}};
    if (acknowledged) {
        replyExt["ack"] = true;
    }
    std::string extText = replyExt.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (const auto timeSync = TimeSync::read(ext, receivedMs)) {
        extText.back() = ',';
        extText += timeSync->replyMember(hostTimeMs()) + '}';
    }
    std::string members = R"(,"version":"1.0","minimumVersion":"1.0",)"
                          R"("supportedConnectionTypes":["websocket"],"clientId":")" +
                          client_->id() + R"(","advice":)" + context_->adviceText + R"(,"ext":)" +
                          extText;
    client_->queue(succeeded(message.replyHead(), members), Outgoing::Kind::ConnectReply);
}

bool PageSocket::resume(const BayeuxMessage& message) {
    if (client_ || !message.clientId) {
        return false;
    }
    auto client = context_->findClient(std::string(*message.clientId));
    if (!client) {
        return false;
    }
    client_ = std::move(client);
    client_->attach(shared_from_this());
    cancelIdleTimer();
    logBridgeDebug("The front-end client " + client_->id() + " came back on " + remote_);
    return true;
}

bool PageSocket::isOwnClient(const BayeuxMessage& message) const {
    return client_ && message.clientId && constantTimeEquals(*message.clientId, client_->id());
}

void PageSocket::reply(std::string text) {
    if (client_) {
        client_->queue(std::move(text));
        return;
    }
    if (closing_ || finished_) {
        return;
    }
    ownBytes_ += text.size();
    own_.push_back({std::make_shared<const std::string>(std::move(text)), Outgoing::Kind::Reply});
    if (ownBytes_ > context_->options.maxQueuedBytes) {
        logBridgeWarning("Closed the front-end connection of " + remote_ +
                         ": its send queue overflowed");
        abort();
        return;
    }
    scheduleWrite();
}

void PageSocket::wake() {
    assertOnIoThread(context_->io);
    scheduleWrite();
    if (paused_ && !resumeScheduled_ && !backlogged()) {
        // Posted: wake() runs inside the client's calls, which handleMessages() may be in.
        resumeScheduled_ = true;
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            self->resumeScheduled_ = false;
            if (self->paused_ && !self->closing_ && !self->finished_) {
                self->handleMessages();
            }
        });
    }
}

void PageSocket::scheduleWrite() {
    if (writeScheduled_ || writeInProgress_ || closing_ || finished_) {
        return;
    }
    // Posted, so that what else becomes ready in this turn goes out in the same frame.
    writeScheduled_ = true;
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
        self->writeScheduled_ = false;
        self->doWrite();
    });
}

void PageSocket::doWrite() {
    assertOnIoThread(context_->io);
    if (writeInProgress_ || closing_ || finished_) {
        return;
    }
    writing_.clear();
    for (auto& item : own_) {
        writing_.push_back(std::move(item));
    }
    own_.clear();
    ownBytes_ = 0;
    writingFor_ = client_;
    if (client_) {
        client_->takeOutgoing(writing_);
    }
    if (writing_.empty()) {
        if (closeAfterWrite_) {
            closeGracefully(websocket::close_code::going_away, "the server is stopping");
        }
        return;
    }
    // One contiguous frame: the messages joined into a batch array, in a buffer kept between
    // writes.
    frameOut_.clear();
    for (const auto& item : writing_) {
        frameOut_ += frameOut_.empty() ? '[' : ',';
        frameOut_ += *item.text;
    }
    frameOut_ += ']';
    writeInProgress_ = true;
    ws_.async_write(asio::buffer(frameOut_),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                        self->onWrite(error);
                    });
}

void PageSocket::onWrite(beast::error_code error) {
    assertOnIoThread(context_->io);
    writeInProgress_ = false;
    if (error) {
        fail(error, "writing");
        return;
    }
    if (finished_) {
        return;
    }
    if (auto client = writingFor_.lock(); client && client == client_) {
        client->written(writing_);
    }
    writing_.clear();
    doWrite();
    wake();
}

void PageSocket::clientMoved(const PageSession* client) {
    assertOnIoThread(context_->io);
    if (client_.get() != client) {
        return;
    }
    client_.reset();
    logBridgeDebug("Closed the stale front-end connection of " + remote_);
    abort();
}

void PageSocket::clientEnded(std::deque<Outgoing> rest, bool close) {
    assertOnIoThread(context_->io);
    client_.reset();
    for (auto& item : rest) {
        ownBytes_ += item.text->size();
        own_.push_back(std::move(item));
    }
    if (close) {
        closeGracefully(websocket::close_code::policy_error, "session ended");
        return;
    }
    scheduleWrite();
    armIdleTimer();
}

void PageSocket::armIdleTimer() {
    idleTimer_.arm(context_->options.maxInterval, weak_from_this(), [](PageSocket& self) {
        if (self.client_) {
            return;
        }
        logBridgeInfo("Dropped the idle front-end connection of " + self.remote_ +
                      ": no handshake in time");
        self.closeGracefully(websocket::close_code::policy_error, "idle");
    });
}

void PageSocket::cancelIdleTimer() {
    idleTimer_.cancel();
}

void PageSocket::goAway() {
    assertOnIoThread(context_->io);
    if (!upgraded_) {
        // The upgrade's response may be on the wire: no close frame can follow it yet.
        abort();
        return;
    }
    // What is queued goes out first; doWrite() closes once nothing is left.
    closeAfterWrite_ = true;
    if (!writeInProgress_) {
        doWrite();
    }
}

void PageSocket::closeGracefully(websocket::close_code code, const char* reason) {
    if (closing_ || finished_) {
        return;
    }
    if (client_) {
        auto client = std::move(client_);
        client->end(false);
    }
    if (writeInProgress_) {
        // A close frame would wait behind a write that may never finish.
        abort();
        return;
    }
    closing_ = true;
    cancelIdleTimer();
    ws_.async_close(websocket::close_reason(code, reason),
                    [self = shared_from_this()](beast::error_code) { self->finish(); });
}

void PageSocket::abort() {
    finish();
}

void PageSocket::fail(beast::error_code error, const char* what) {
    logConnectionEnd("The front-end connection of " + remote_, what, error);
    finish();
}

void PageSocket::finish() {
    assertOnIoThread(context_->io);
    if (finished_) {
        return;
    }
    finished_ = true;
    paused_ = false;
    if (client_) {
        auto client = std::move(client_);
        client->detach(this);
    }
    cancelIdleTimer();
    retryTimer_.cancel();
    // The queue stays: a write being aborted may still refer to its buffers.
    auto& stream = beast::get_lowest_layer(ws_);
    if (stream.socket().is_open()) {
        stream.close();
    }
    context_->remove(this);
}

}  // namespace orlix::bridge

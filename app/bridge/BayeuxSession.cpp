/*
 * Serves one front-end WebSocket connection and the at most one Bayeux client living on it.
 * Incoming data runs from doRead() through onRead() and handleFrame() to handleMessage(), which
 * picks a handler by channel; replies and bus events leave through enqueue(), doWrite() and
 * onWrite(), one frame at a time. A non-empty clientId_ means that a handshake succeeded, and
 * endClient() undoes all that hangs on it. Nothing here takes a lock, so every call and callback
 * must come on the stream's executor. Every way to the end passes through finish(), which acts
 * once.
 */
#include "bridge/BayeuxSession.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "bridge/AccessPolicy.hpp"
#include "bridge/BridgeLog.hpp"

namespace orlix::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr const char* kVersion = "1.0";

std::string newClientId() {
    // Random (not sequential), so that one page cannot guess another's client.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

std::string dump(const nlohmann::json& value) {
    // Compact output. Invalid UTF-8 in a string is replaced instead of throwing, so that one bad
    // string cannot break off a reply or a publication.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Marks `answer` as a failed reply carrying the Bayeux `error` text.
nlohmann::json failed(nlohmann::json answer, const char* error) {
    answer["successful"] = false;
    answer["error"] = error;
    return answer;
}

// The channel a (un)subscribe message names, if it names one.
std::optional<std::string> subscriptionOf(const nlohmann::json& message) {
    const auto subscription = message.find("subscription");
    // A missing field and one that is not a string are treated alike, so the handlers have a
    // single case to refuse.
    if (subscription == message.end() || !subscription->is_string()) {
        return std::nullopt;
    }
    return subscription->get<std::string>();
}

}  // namespace

// The timers run on the stream's executor, so their callbacks never overlap the reads and writes.
// The peer's name is taken now because a socket no longer connected cannot tell it, and the log
// lines about its end need it.
BayeuxSession::BayeuxSession(asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context)
    : ws_(std::move(socket))
    , context_(std::move(context))
    , idleTimer_(ws_.get_executor())
    , connectTimer_(ws_.get_executor()) {
    beast::error_code error;
    const auto endpoint = beast::get_lowest_layer(ws_).socket().remote_endpoint(error);
    remote_ = error ? std::string("unknown peer")
                    : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

BayeuxSession::~BayeuxSession() = default;

// The object must already be owned by a shared_ptr, or shared_from_this() throws. The context
// knows the session from here until finish() removes it.
void BayeuxSession::run(beast::http::request<beast::http::string_body> request) {
    context_->add(shared_from_this());
    // These timeouts cover the WebSocket handshake and a peer that falls silent. A peer that still
    // answers pings but sends no /meta/connect is left to the idle timer.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The size limit is enforced in onRead, not by the stream: the stream's own refusal tears
    // the connection down with the rest of the frame unread, so that the peer may get a reset
    // instead of the close frame.
    ws_.read_message_max(0);
    ws_.async_accept(
        request, [self = shared_from_this()](beast::error_code error) { self->onAccept(error); });
}

void BayeuxSession::onAccept(beast::error_code error) {
    if (error) {
        finish();
        return;
    }
    // Armed before the first read, so that a peer which never completes a Bayeux handshake and
    // connect is closed after maxInterval.
    armIdleTimer();
    doRead();
}

// Reads a piece, not a whole message, so that onRead() can check the size while a large message is
// still arriving. buffer_ collects the pieces.
void BayeuxSession::doRead() {
    constexpr std::size_t kReadChunk = 64 * 1024;
    ws_.async_read_some(
        buffer_, kReadChunk,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
}

void BayeuxSession::onRead(beast::error_code error) {
    if (error) {
        finish();
        return;
    }
    // The limit applies to what has been collected so far. With a limit of 1048576 bytes, sixteen
    // pieces of 65536 just fit, and the first byte beyond them closes the connection.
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
    const std::string text = beast::buffers_to_string(buffer_.data());
    // Emptied before the message is handled, because the next read appends to whatever is left in
    // the buffer.
    buffer_.consume(buffer_.size());
    handleFrame(text);
    // Handling may have ended the connection, for instance by a reply that overflowed the queue.
    // Otherwise the next read starts only now, so messages are handled strictly in order.
    if (!closing_ && !finished_) {
        doRead();
    }
}

void BayeuxSession::handleFrame(const std::string& text) {
    // With exceptions turned off a syntax error gives a discarded value, which is answered as an
    // error; the connection stays open.
    const Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        reply({{"successful", false}, {"error", "400::Message is not JSON"}});
        return;
    }
    if (parsed.is_array()) {
        // An empty batch would otherwise go unanswered, since the loop below has nothing to visit.
        if (parsed.empty()) {
            reply({{"successful", false}, {"error", "400::Empty message batch"}});
        }
        for (const auto& message : parsed) {
            handleMessage(message);
            // The rest of a batch is dropped once one of its messages has ended the connection.
            if (closing_ || finished_) {
                return;
            }
        }
        return;
    }
    handleMessage(parsed);
}

void BayeuxSession::handleMessage(const Json& message) {
    Json answer = Json::object();
    const auto channelIt = message.is_object() ? message.find("channel") : message.end();
    if (message.is_object()) {
        // Copied before the checks below, so that refusals carry the id too and the page can match
        // them to its message. An id of another type is left out.
        if (const auto id = message.find("id");
            id != message.end() && (id->is_string() || id->is_number())) {
            answer["id"] = *id;
        }
    }
    // The object test stands first because only an object can have a channel to look at.
    if (!message.is_object() || channelIt == message.end() || !channelIt->is_string()) {
        reply(failed(std::move(answer), "400::Message is not a Bayeux message"));
        return;
    }
    const std::string channel = channelIt->get<std::string>();
    answer["channel"] = channel;
    if (channel == "/meta/handshake") {
        handleHandshake(message, std::move(answer));
    } else if (channel == "/meta/connect") {
        handleConnect(message, std::move(answer));
    } else if (channel == "/meta/subscribe") {
        handleSubscribe(message, std::move(answer));
    } else if (channel == "/meta/unsubscribe") {
        handleUnsubscribe(message, std::move(answer));
    } else if (channel == "/meta/disconnect") {
        // Checked here because handleDisconnect() is not given the message.
        if (!isOwnClient(message)) {
            reply(unknownClient(std::move(answer)));
            return;
        }
        handleDisconnect(std::move(answer));
    } else if (channel.rfind("/meta/", 0) == 0) {
        reply(failed(std::move(answer), "404::Unknown meta channel"));
    } else {
        handlePublish(message, channel, std::move(answer));
    }
}

// Tells the page to send its next /meta/connect at once, how long the server will hold it, and how
// long the page may stay away between two of them.
BayeuxSession::Json BayeuxSession::advice() const {
    return {{"reconnect", "retry"},
            {"interval", 0},
            {"timeout", context_->options.connectTimeout.count()},
            {"maxInterval", context_->options.maxInterval.count()}};
}

// Checks the token first and the connection types second. Both refusals come before endClient(),
// so a failed handshake leaves a client already on this connection as it was.
void BayeuxSession::handleHandshake(const Json& message, Json answer) {
    answer["version"] = kVersion;
    answer["minimumVersion"] = kVersion;
    answer["supportedConnectionTypes"] = Json::array({"websocket"});

    bool tokenMatches = false;
    if (const auto ext = message.find("ext"); ext != message.end() && ext->is_object()) {
        if (const auto token = ext->find("token"); token != ext->end() && token->is_string()) {
            // Compared in constant time, so that the time taken does not tell how much of a guess
            // was right.
            tokenMatches =
                constantTimeEquals(token->get_ref<const std::string&>(), context_->options.token);
        }
    }
    if (!tokenMatches) {
        logBridgeWarning("Refused a handshake from " + remote_ + ": missing or wrong token");
        answer["successful"] = false;
        answer["error"] = "403::Handshake denied";
        // Tells the client not to try again by itself, as the same token would fail the same way.
        answer["advice"] = {{"reconnect", "none"}};
        reply(std::move(answer));
        return;
    }
    const auto types = message.find("supportedConnectionTypes");
    const bool websocketOffered =
        types != message.end() && types->is_array() &&
        std::find(types->begin(), types->end(), Json("websocket")) != types->end();
    if (!websocketOffered) {
        answer["successful"] = false;
        answer["error"] = "406::Unsupported connection types";
        answer["advice"] = {{"reconnect", "none"}};
        reply(std::move(answer));
        return;
    }
    // A second handshake on the same socket replaces the client. Without this the old
    // subscriptions would stay with the bridge and clientCount would count the connection twice.
    endClient();
    clientId_ = newClientId();
    ++context_->clientCount;
    answer["clientId"] = clientId_;
    answer["successful"] = true;
    answer["advice"] = advice();
    answer["ext"] = {{"dashboard",
                      {{"session", context_->dashboardSession->get()},
                       {"instance", context_->options.instanceId}}}};
    reply(std::move(answer));
    // The new client has a full maxInterval from here to send its first /meta/connect.
    armIdleTimer();
}

// The answer is built at once but kept in heldConnect_ until the hold runs out, a newer connect
// replaces it or the client disconnects. While it is held the idle timer is off, since the page is
// plainly waiting.
void BayeuxSession::handleConnect(const Json& message, Json answer) {
    if (!isOwnClient(message)) {
        reply(unknownClient(std::move(answer)));
        return;
    }
    // A newer connect replaces the held one.
    answerHeldConnect();
    // Must follow answerHeldConnect(), which arms the idle timer again when it had a connect to
    // answer. The new generation disables an expiry that is already queued and that cancel() can
    // no longer stop.
    ++idleGeneration_;
    idleTimer_.cancel();

    auto hold = context_->options.connectTimeout;
    if (const auto requested = message.find("advice");
        requested != message.end() && requested->is_object()) {
        if (const auto timeout = requested->find("timeout");
            timeout != requested->end() && timeout->is_number()) {
            const double value = timeout->get<double>();
            // The page may shorten the hold but not lengthen it. With a connectTimeout of 30000, a
            // request for 5000 gives 5000, one for 60000 gives 30000, and -1 gives 0, which is
            // answered at once below.
            hold = std::chrono::milliseconds(static_cast<std::int64_t>(
                std::clamp(value, 0.0, static_cast<double>(hold.count()))));
        }
    }
    answer["clientId"] = clientId_;
    answer["successful"] = true;
    answer["advice"] = advice();
    heldConnect_ = std::move(answer);
    if (hold.count() == 0) {
        answerHeldConnect();
        return;
    }
    // Names this particular hold. An expiry left over from an earlier one finds another number and
    // does not release the newer connect too soon.
    const auto generation = ++connectGeneration_;
    connectTimer_.expires_after(hold);
    // A weak reference, so that a waiting timer does not keep a finished session alive.
    connectTimer_.async_wait([weak = weak_from_this(), generation](beast::error_code error) {
        auto self = weak.lock();
        if (!error && self && self->connectGeneration_ == generation) {
            self->answerHeldConnect();
        }
    });
}

// Does nothing when no connect is held, so callers need not check first.
void BayeuxSession::answerHeldConnect() {
    if (!heldConnect_) {
        return;
    }
    ++connectGeneration_;
    connectTimer_.cancel();
    Json answer = std::move(*heldConnect_);
    // Emptied before the reply is queued, so that nothing reached from reply() can find it and
    // answer the same connect twice.
    heldConnect_.reset();
    reply(std::move(answer));
    // The page now has maxInterval to send its next /meta/connect.
    armIdleTimer();
}

// Refusals and repeats are answered at once; a new subscription is answered only when the bridge
// reports the outcome, so the page may see other replies first.
void BayeuxSession::handleSubscribe(const Json& message, Json answer) {
    if (!isOwnClient(message)) {
        reply(unknownClient(std::move(answer)));
        return;
    }
    const auto subscription = subscriptionOf(message);
    if (!subscription) {
        reply(failed(std::move(answer), "400::Missing subscription"));
        return;
    }
    const std::string& channel = *subscription;
    answer["subscription"] = channel;
    answer["clientId"] = clientId_;
    if (!mayBrowserSubscribe(channel)) {
        reply(failed(std::move(answer), "403::Subscribe denied"));
        return;
    }
    // Already confirmed for this client: repeating it succeeds without a second subscription at
    // the bridge.
    if (subscriptions_.count(channel) > 0) {
        answer["successful"] = true;
        reply(std::move(answer));
        return;
    }
    context_->bridge->subscribe(
        channel, shared_from_this(),
        [weak = weak_from_this(), clientId = clientId_, channel,
         answer = std::move(answer)](const std::string& error) mutable {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (self->clientId_ != clientId) {
                // The client ended while the bus subscribed.
                if (error.empty() && self->subscriptions_.count(channel) == 0) {
                    self->context_->bridge->unsubscribe(channel, self.get());
                }
                return;
            }
            if (error.empty()) {
                // Entered only after the bridge confirmed it, so the set never names a
                // subscription that failed.
                self->subscriptions_.insert(channel);
                answer["successful"] = true;
            } else {
                answer["successful"] = false;
                answer["error"] = "500::Subscription failed";
            }
            self->reply(std::move(answer));
        });
}

void BayeuxSession::handleUnsubscribe(const Json& message, Json answer) {
    if (!isOwnClient(message)) {
        reply(unknownClient(std::move(answer)));
        return;
    }
    const auto subscription = subscriptionOf(message);
    if (!subscription) {
        reply(failed(std::move(answer), "400::Missing subscription"));
        return;
    }
    const std::string& channel = *subscription;
    // The bridge is called only for a channel that was in the set. Unsubscribing from any other
    // channel is answered as a success too.
    if (subscriptions_.erase(channel) > 0) {
        context_->bridge->unsubscribe(channel, this);
    }
    answer["subscription"] = channel;
    answer["clientId"] = clientId_;
    answer["successful"] = true;
    reply(std::move(answer));
}

void BayeuxSession::handleDisconnect(Json answer) {
    // The held connect is answered while the client still exists, since endClient() would drop it
    // unanswered. The disconnect's own reply also needs clientId_, which endClient() clears.
    answerHeldConnect();
    answer["clientId"] = clientId_;
    answer["successful"] = true;
    reply(std::move(answer));
    endClient();
    // The socket stays open for another handshake; without a /meta/connect within maxInterval it
    // is closed.
    armIdleTimer();
}

// The page is told of success only once the bridge has reported the outcome, not when the message
// was handed over. Client, channel and data are checked in that order, and the first failure
// decides the error.
void BayeuxSession::handlePublish(const Json& message, const std::string& channel, Json answer) {
    if (!isOwnClient(message)) {
        reply(unknownClient(std::move(answer)));
        return;
    }
    if (!mayBrowserPublish(channel)) {
        reply(failed(std::move(answer), "403::Publish denied"));
        return;
    }
    const auto data = message.find("data");
    if (data == message.end()) {
        reply(failed(std::move(answer), "400::Missing data"));
        return;
    }
    // The data goes to the bus as JSON text, written afresh from the parsed value, so spacing and
    // the like may differ from what the page sent.
    context_->bridge->publish(
        channel, dump(*data),
        [weak = weak_from_this(), answer = std::move(answer)](const std::string& error) mutable {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            answer["successful"] = error.empty();
            if (!error.empty()) {
                // The bus's own error text goes to the log; the page gets a general one.
                logBridgeError("A front-end publication could not be put on the bus: " + error);
                answer["error"] = "500::Publish failed";
            }
            self->reply(std::move(answer));
        });
}

bool BayeuxSession::isOwnClient(const Json& message) const {
    // Without this a message whose clientId is "" would match a connection that has no client yet.
    if (clientId_.empty()) {
        return false;
    }
    const auto clientId = message.find("clientId");
    return clientId != message.end() && clientId->is_string() &&
           constantTimeEquals(clientId->get_ref<const std::string&>(), clientId_);
}

BayeuxSession::Json BayeuxSession::unknownClient(Json answer) const {
    answer = failed(std::move(answer), "402::Unknown client");
    // Sends the page back to a handshake at once: its old id will not be accepted again.
    answer["advice"] = {{"reconnect", "handshake"}, {"interval", 0}};
    return answer;
}

void BayeuxSession::reply(Json message) {
    // Bayeux messages travel in arrays, so each reply becomes an array of one in a frame of its
    // own. A batch of three messages thus gets three frames, not one.
    enqueue(std::make_shared<const std::string>(dump(Json::array({std::move(message)}))));
}

// Takes a frame already serialized and shares it, so one event can stand in many sessions' queues
// without copies of its text.
void BayeuxSession::deliver(const Frame& frame) {
    enqueue(frame);
}

// Every outgoing frame passes here, and after closing or finishing it is silently dropped. The
// session may be finished when this returns, because an overflow aborts it.
void BayeuxSession::enqueue(Frame frame) {
    if (closing_ || finished_) {
        return;
    }
    const auto& options = context_->options;
    // The frame being written still counts. With a byte limit of 1000 and 900 waiting, a frame of
    // 100 is taken and one of 101 ends the connection. A slow page is cut off this way instead of
    // growing the queue without end.
    if (queue_.size() >= options.maxQueuedMessages ||
        queuedBytes_ + frame->size() > options.maxQueuedBytes) {
        logBridgeWarning("Disconnected the front-end client " +
                         (clientId_.empty() ? std::string("(none)") : clientId_) + " at " +
                         remote_ + ": its send queue overflowed (" + std::to_string(queue_.size()) +
                         " messages, " + std::to_string(queuedBytes_) + " bytes waiting)");
        abort();
        return;
    }
    queuedBytes_ += frame->size();
    queue_.push_back(std::move(frame));
    // The stream allows one write at a time; a frame queued during a write is sent from onWrite().
    if (!writing_) {
        doWrite();
    }
}

void BayeuxSession::doWrite() {
    writing_ = true;
    ws_.text(true);
    // The front frame stays in the queue until onWrite(), because the write reads straight from
    // its string.
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                        self->onWrite(error);
                    });
}

void BayeuxSession::onWrite(beast::error_code error) {
    writing_ = false;
    // After finish() the write comes back here, usually with an error; the second finish() then
    // returns at once.
    if (error || finished_) {
        finish();
        return;
    }
    // Byte count and queue change together, here and in enqueue(), so queuedBytes_ stays the sum
    // of the queued frames' sizes.
    queuedBytes_ -= queue_.front()->size();
    queue_.pop_front();
    if (!queue_.empty() && !closing_ && !finished_) {
        doWrite();
    }
}

void BayeuxSession::armIdleTimer() {
    // Each arming replaces the one before: an older expiry finds a newer generation and does
    // nothing, even if it was already queued when the timer was set again.
    const auto generation = ++idleGeneration_;
    idleTimer_.expires_after(context_->options.maxInterval);
    idleTimer_.async_wait([weak = weak_from_this(), generation](beast::error_code error) {
        auto self = weak.lock();
        if (error || !self || self->idleGeneration_ != generation) {
            return;
        }
        logBridgeInfo("Dropped the idle front-end connection of " + self->remote_ +
                      ": no /meta/connect in time");
        self->closeGracefully(websocket::close_code::policy_error, "idle");
    });
}

void BayeuxSession::endClient() {
    // Keeps clientCount right: it falls once for each successful handshake, however many paths
    // lead here.
    if (clientId_.empty()) {
        return;
    }
    ++connectGeneration_;
    connectTimer_.cancel();
    // Dropped without an answer; handleDisconnect() answers it beforehand when the page should
    // still get one.
    heldConnect_.reset();
    context_->bridge->unsubscribeAll(this);
    subscriptions_.clear();
    // Also tells subscribe callbacks still under way that their client is gone, because they
    // compare this id with the one they copied.
    clientId_.clear();
    --context_->clientCount;
}

void BayeuxSession::closeGracefully(websocket::close_code code, const char* reason) {
    if (closing_ || finished_) {
        return;
    }
    // The client ends before the socket does, so the bridge stops feeding a connection that is
    // about to close.
    endClient();
    if (writing_) {
        // A close frame would wait behind a write that may never finish.
        abort();
        return;
    }
    // From here enqueue() drops frames and onRead() starts no further read, which leaves the
    // stream to the close handshake.
    closing_ = true;
    ++idleGeneration_;
    idleTimer_.cancel();
    ws_.async_close(websocket::close_reason(code, reason),
                    [self = shared_from_this()](beast::error_code) { self->finish(); });
}

// Ends the connection without a close frame; the peer just sees it drop.
void BayeuxSession::abort() {
    finish();
}

void BayeuxSession::finish() {
    if (finished_) {
        return;
    }
    // Set before anything else, so that calls made while cleaning up, or by the aborted read and
    // write later, return at the top.
    finished_ = true;
    endClient();
    ++idleGeneration_;
    ++connectGeneration_;
    idleTimer_.cancel();
    connectTimer_.cancel();
    // The queue stays: a write being aborted may still refer to its front frame.
    auto& stream = beast::get_lowest_layer(ws_);
    if (stream.socket().is_open()) {
        // Makes a pending read or write complete with an error, and each of them then releases its
        // reference to the session.
        stream.close();
    }
    // Last, since the context may let go of its reference here; callers hold one of their own
    // while this runs.
    context_->remove(this);
}

}  // namespace orlix::bridge

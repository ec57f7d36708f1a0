#include "bridge/bayeux/PageSession.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/BridgeLog.hpp"
#include "bridge/BridgeMetrics.hpp"
#include "bridge/bayeux/ClientTag.hpp"
#include "bridge/bayeux/JsonText.hpp"
#include "bridge/bayeux/PageOutlet.hpp"
#include "bridge/bayeux/RequestGate.hpp"
#include "bridge/bayeux/TimeSync.hpp"
#include "bridge/transport/AccessPolicy.hpp"
#include "bridge/transport/IoThread.hpp"

namespace orlix::bridge {

namespace {

using Kind = PageSession::Outgoing::Kind;

// What a page gets at the server's stop besides its own messages: the broad events that fit
// in this many bytes, in order. More would queue its close frame behind a backlog that a page
// reading at an ordinary pace cannot get through within the stop's bounds.
constexpr std::size_t kStopBroadBytes = 64 * 1024;
// How long replies wait for the rest of their batch before the held connect carries them.
constexpr auto kGatherReplies = std::chrono::milliseconds(2);
// A view page's layout list requests remembered for their replies; an older one's reply goes
// as it is (its page asked for the list many times over without reading the answers).
constexpr std::size_t kLayoutListingsKept = 8;
constexpr std::string_view kViewOnly = "403::view only";

// How long the page asks its connect to be held, within the server's bound.
std::chrono::milliseconds holdOf(const BayeuxMessage& message, std::chrono::milliseconds bound) {
    // A missing, malformed or non-numeric timeout falls back to the full bound. The parse is told
    // not to throw, so bad JSON yields a discarded value, which is not an object.
    if (!message.advice) {
        return bound;
    }
    const auto advice = nlohmann::json::parse(*message.advice, nullptr, false);
    if (!advice.is_object()) {
        return bound;
    }
    const auto timeout = advice.find("timeout");
    if (timeout == advice.end() || !timeout->is_number()) {
        return bound;
    }
    // Clamping comes before the cast because converting a double outside the integer's range is
    // undefined. With a bound of 30000, a timeout of 45000 gives 30000, -5 gives 0 and 1500.7
    // gives 1500.
    const double value = timeout->get<double>();
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::clamp(value, 0.0, static_cast<double>(bound.count()))));
}

}  // namespace

PageSession::PageSession(std::string id, std::shared_ptr<const PageEnvironment> environment,
                         std::shared_ptr<PageHost> host, bool acknowledged, PageScope scope)
    : id_(std::move(id))
    , tag_(clientTag(id_))
    , environment_(std::move(environment))
    , host_(std::move(host))
    , acknowledged_(acknowledged)
    , scope_(std::move(scope))
    , connectTimer_(environment_->io.get_executor())
    , expiryTimer_(environment_->io.get_executor())
    , gatherTimer_(environment_->io.get_executor()) {}

PageSession::~PageSession() = default;

// Starts with a comma, so it can only follow another member of a reply. The id is pasted without
// escaping and must therefore hold no character that JSON would need escaped.
std::string PageSession::clientMember() const {
    return R"(,"clientId":")" + id_ + '"';
}

void PageSession::attach(const std::shared_ptr<PageOutlet>& outlet, ConnectionType type) {
    assertOnIoThread(environment_->io);
    assert(!attached() && "a page's session is taken over only once its socket has gone");
    outlet_ = outlet;
    connectionType_ = type;
}

void PageSession::detach(const PageOutlet* outlet) {
    assertOnIoThread(environment_->io);
    const auto current = outlet_.lock();
    if (ended_ || (current && current.get() != outlet)) {
        return;
    }
    outlet_.reset();
    detachState();
    armExpiry();
}

void PageSession::detachState() {
    connectTimer_.cancel();
    heldConnect_.reset();
    heldTimeSync_.reset();
    writingBytes_ = 0;
    // Replies were to the old socket's messages. With acknowledgements the deliveries wait
    // in their batches anyway; without, what reached the page meanwhile stays queued.
    outbox_.dropIf(
        [this](const Outgoing& item) { return acknowledged_ || item.kind != Kind::Delivery; });
}

void PageSession::takeOutgoing(OutgoingQueue& into, std::size_t budget) {
    // An acknowledged page's deliveries come as one batch, ended by its connect reply.
    writingBytes_ += outbox_.takeByBudget(into, budget, [this](const Outgoing& item) {
        return acknowledged_ && item.kind == Kind::Delivery;
    });
}

void PageSession::takeOutgoing(OutgoingQueue& into, const std::vector<std::size_t>& positions) {
    writingBytes_ += outbox_.takeAt(into, positions);
}

void PageSession::written(OutgoingQueue::Items::const_iterator first,
                          OutgoingQueue::Items::const_iterator last) {
    bool connectAnswered = false;
    for (auto item = first; item != last; ++item) {
        writingBytes_ -= std::min(writingBytes_, item->text->size());
        connectAnswered = connectAnswered || item->kind == Kind::ConnectReply ||
                          item->kind == Kind::HandshakeReply;
    }
    if (connectAnswered && !heldConnect_) {
        armExpiry();
    }
}

bool PageSession::backlogged() {
    const auto& options = environment_->options;
    return outbox_.bytes() + writingBytes_ > options.maxQueuedBytes / 2 ||
           awaitingBus_ >= options.maxRequestsInFlight ||
           environment_->requests->waiting(this) >= options.maxRequestsInFlight;
}

std::size_t PageSession::waitingBytes() const {
    return outbox_.bytes() + writingBytes_ + unacknowledged_.bytes();
}

void PageSession::queue(std::string text, Outgoing::Kind kind) {
    push({std::make_shared<const std::string>(std::move(text)), kind});
}

void PageSession::push(Outgoing item) {
    if (ended_) {
        return;
    }
    const bool isDelivery = item.kind == Kind::Delivery;
    outbox_.push(std::move(item));
    if (waitingBytes() > environment_->options.maxQueuedBytes) {
        overflowed();
        return;
    }
    if (connectionType_ == ConnectionType::LongPolling && isDelivery && heldConnect_) {
        answerHeldConnect();  // it carries what was queued; its reply wakes the socket
        return;
    }
    wakeSocket();
}

void PageSession::wakeSocket() {
    if (auto outlet = outlet_.lock()) {
        outlet->outgoingReady();
    }
}

void PageSession::deliver(const MessageText& delivered, bool own) {
    assertOnIoThread(environment_->io);
    if (ended_ || (!own && host_->stopping() && !takeStopAllowance(delivered->size()))) {
        return;
    }
    const auto frame = own && !layoutListings_.empty() ? scoped(delivered) : delivered;
    const auto bound = environment_->options.maxQueuedBytes;
    if (frame->size() > bound) {
        // It could never be sent: the page would only be cut off, again at every retry.
        if (auto standIn = environment_->requests->standIn(*frame, bound)) {
            logBridgeWarning("Sent the front-end client " + tag_ + " an error for a reply of " +
                             std::to_string(frame->size()) + " bytes: more than the " +
                             std::to_string(bound) + " bytes that may wait for a page");
            deliver(std::make_shared<const std::string>(std::move(*standIn)), own);
            return;
        }
        // An event as large: no page gets it, and none is cut off for it.
        if (host_->firstToRefuse(frame)) {
            logBridgeError("Sent no page an event of " + std::to_string(frame->size()) +
                           " bytes: more than the " + std::to_string(bound) +
                           " bytes that may wait for a page");
        }
        return;
    }
    if (!acknowledged_) {
        push({frame, Kind::Delivery, own});
        return;
    }
    unacknowledged_.push({frame, Kind::Delivery, own});
    if (waitingBytes() > environment_->options.maxQueuedBytes) {
        overflowed();
        return;
    }
    answerHeldConnectSoon();
}

void PageSession::answerHeldConnectSoon() {
    // Deliveries ride the held connect's answer, and the page sends its next connect only once
    // it has that answer: the replies of a batch of requests that come one after another would
    // each cost the page a round trip. While more of its requests are about to be answered,
    // they are gathered, for a moment at most.
    if (environment_->requests->waiting(this) == 0) {
        gatherTimer_.cancel();
        answerHeldConnect();
        return;
    }
    if (!gathering_) {
        gathering_ = true;
        gatherTimer_.arm(kGatherReplies, weak_from_this(), [](PageSession& self) {
            self.gathering_ = false;
            self.answerHeldConnect();
        });
    }
}

// The log line comes before end(), which resets the counts it reports.
void PageSession::overflowed() {
    logBridgeWarning("Ended the front-end client " + tag_ + ": its send queue overflowed (" +
                     std::to_string(waitingBytes()) + " bytes waiting)");
    end(true);
}

void PageSession::handleConnect(const BayeuxMessage& message, bool mayNotWait) {
    assertOnIoThread(environment_->io);
    const auto receivedMs = hostTimeMs();
    const auto ext = message.parsedExt();
    takeAcknowledgement(ext);
    // A newer connect replaces the held one.
    answerHeldConnect();
    if (grantEnded_) {
        heldConnect_ = message.replyHead();
        answerGrantEnded();
        return;
    }
    cancelExpiry();
    connectPolls_ = mayNotWait;
    const auto hold = mayNotWait ? std::chrono::milliseconds(0)
                                 : holdOf(message, environment_->options.connectTimeout);
    heldConnect_ = message.replyHead();
    heldTimeSync_ = TimeSync::read(ext, receivedMs);
    const bool pollFindsQueued = connectionType_ == ConnectionType::LongPolling && !outbox_.empty();
    if (hold.count() == 0 || (acknowledged_ && !unacknowledged_.empty()) || pollFindsQueued) {
        answerHeldConnect();
        return;
    }
    connectTimer_.arm(hold, weak_from_this(), [](PageSession& self) { self.answerHeldConnect(); });
}

void PageSession::takeAcknowledgement(const nlohmann::json& ext) {
    if (!acknowledged_) {
        return;
    }
    const auto ack = ext.find("ack");
    if (ack == ext.end() || !ack->is_number_integer()) {
        return;
    }
    // Every message sent went again in the latest batch: the page has them all or none.
    if (ack->get<std::int64_t>() >= static_cast<std::int64_t>(batch_)) {
        unacknowledged_.dropFront(std::exchange(sentUnacknowledged_, 0));
    }
}

void PageSession::answerHeldConnect() {
    if (!heldConnect_) {
        return;
    }
    if (std::exchange(gathering_, false)) {
        gatherTimer_.cancel();
    }
    connectTimer_.cancel();
    std::string head = std::move(*heldConnect_);
    heldConnect_.reset();
    std::string members = clientMember() + R"(,"advice":)" +
                          (std::exchange(connectPolls_, false) ? environment_->pollAdviceText
                                                               : environment_->adviceText);
    std::string ext;
    if (acknowledged_) {
        // Everything not yet acknowledged goes again, as the next batch, ahead of its reply.
        ++batch_;
        for (const auto& message : unacknowledged_) {
            outbox_.push(message);
        }
        sentUnacknowledged_ = unacknowledged_.size();
        ext = R"("ack":)" + std::to_string(batch_);
    }
    if (heldTimeSync_) {
        ext += (ext.empty() ? "" : ",") + heldTimeSync_->replyMember(hostTimeMs());
        heldTimeSync_.reset();
    }
    if (!ext.empty()) {
        members += R"(,"ext":{)" + ext + '}';
    }
    push({std::make_shared<const std::string>(succeeded(std::move(head), members)),
          Kind::ConnectReply});
}

void PageSession::answerHeldConnectAtStop() {
    if (!heldConnect_ || connectionType_ != ConnectionType::LongPolling) {
        return;  // a WebSocket's close tells the page
    }
    connectTimer_.cancel();
    auto head = std::exchange(heldConnect_, std::nullopt);
    heldTimeSync_.reset();
    outbox_.push({std::make_shared<const std::string>(failed(
                      std::move(*head), "503::The host is stopping",
                      clientMember() + R"(,"advice":{"reconnect":"handshake","interval":0})")),
                  Kind::ConnectReply});
}

// On an empty result the failure reply is already queued, so the caller just returns.
std::optional<std::string> PageSession::namedChannel(const BayeuxMessage& message) {
    auto channel = message.subscriptionChannel();
    if (!channel) {
        queue(failed(message.replyHead(), "400::Missing subscription"));
    }
    return channel;
}

void PageSession::handleSubscribe(const BayeuxMessage& message) {
    assertOnIoThread(environment_->io);
    const auto channel = namedChannel(message);
    if (!channel) {
        return;
    }
    auto head = message.replyHead();
    const std::string members =
        R"(,"subscription":)" + std::string(*message.subscription) + clientMember();
    if (!mayBrowserSubscribe(*channel)) {
        queue(failed(std::move(head), "403::Subscribe denied", members));
        return;
    }
    if (grantEnded_) {
        queue(failed(std::move(head), *grantEnded_, members));
        return;
    }
    if (!scope_.rules.maySubscribe(*channel)) {
        environment_->metrics->scopeRefused(BridgeMetrics::ScopeRefusal::Subscription);
        queue(failed(std::move(head), kViewOnly, members));
        return;
    }
    if (subscriptions_.count(*channel) > 0) {
        queue(succeeded(std::move(head), members));
        return;
    }
    if (subscriptions_.size() + subscribing_ >= environment_->options.maxSubscriptionsPerPage) {
        logBridgeWarning("Refused a subscription of the front-end client " + tag_ +
                         ": it has the most subscriptions a page may hold");
        queue(failed(std::move(head), "429::Too many subscriptions", members));
        return;
    }
    ++subscribing_;
    ++awaitingBus_;
    environment_->bus->subscribe(
        *channel, shared_from_this(),
        [weak = weak_from_this(), channel = *channel, head = std::move(head),
         members](const std::string& error) mutable {
            if (auto self = weak.lock()) {
                self->answerSubscribe(channel, std::move(head), members, error);
                self->busAnswered();
            }
        });
}

void PageSession::answerSubscribe(const std::string& channel, std::string head,
                                  const std::string& members, const std::string& error) {
    --subscribing_;
    if (ended_) {
        if (error.empty()) {
            environment_->bus->unsubscribe(channel, this);
        }
        return;
    }
    if (!error.empty()) {
        queue(failed(std::move(head), "500::Subscription failed", members));
        return;
    }
    subscriptions_.insert(channel);
    queue(succeeded(std::move(head), members));
}

void PageSession::handleUnsubscribe(const BayeuxMessage& message) {
    assertOnIoThread(environment_->io);
    const auto channel = namedChannel(message);
    if (!channel) {
        return;
    }
    auto head = message.replyHead();
    if (subscriptions_.erase(*channel) > 0) {
        environment_->bus->unsubscribe(*channel, this);
    }
    queue(succeeded(std::move(head),
                    R"(,"subscription":)" + std::string(*message.subscription) + clientMember()));
}

void PageSession::handlePublish(const BayeuxMessage& message) {
    assertOnIoThread(environment_->io);
    auto head = message.replyHead();
    if (!mayBrowserPublish(*message.channel)) {
        queue(failed(std::move(head), "403::Publish denied"));
        return;
    }
    if (!message.data) {
        queue(failed(std::move(head), "400::Missing data"));
        return;
    }
    if (grantEnded_) {
        queue(failed(std::move(head), *grantEnded_));
        return;
    }
    if (const auto decision = scope_.rules.mayPublish(*message.channel, *message.data); !decision) {
        refuseByScope(std::move(head), *message.data, decision.reason);
        return;
    }
    noteLayoutListing(*message.data);
    auto admission = environment_->requests->admit(this, *message.data, message.ext);
    if (admission.refusal) {
        logBridgeWarning("Refused a publication of the front-end client " + tag_ + ": " +
                         std::string(*admission.refusal));
        queue(failed(std::move(head), *admission.refusal));
        return;
    }
    if (admission.answer) {
        // Taken, and answered here rather than by the host: the page's call settles.
        queue(succeeded(std::move(head)));
        deliver(std::make_shared<const std::string>(std::move(*admission.answer)), true);
        return;
    }
    ++awaitingBus_;
    environment_->bus->publish(
        *message.channel, *message.data,
        [weak = weak_from_this(), head = std::move(head)](const std::string& error) mutable {
            if (auto self = weak.lock()) {
                self->answerPublish(std::move(head), error);
                self->busAnswered();
            }
        });
}

void PageSession::refuseByScope(std::string head, std::string_view data,
                                const std::string& reason) {
    environment_->metrics->scopeRefused(BridgeMetrics::ScopeRefusal::Request);
    logBridgeDebug("Refused a request of the view client " + tag_ + ": " + reason);
    auto reply = ViewScope::refusalReply(data, reason);
    if (!reply) {
        queue(failed(std::move(head), kViewOnly));  // no reply awaited: the publication says it
        return;
    }
    // Taken, and answered here rather than by the host: the page's call settles.
    queue(succeeded(std::move(head)));
    deliver(std::make_shared<const std::string>(BusBridge::makeMessage(
                kReplyChannel, std::make_shared<const connector::common::DataBuffer>(*reply),
                hostTimeMs())),
            true);
}

void PageSession::noteLayoutListing(std::string_view data) {
    if (!scope_.rules.isView()) {
        return;
    }
    const auto request = nlohmann::json::parse(data, nullptr, false);
    const auto id = request.is_object() ? request.find("messageId") : request.end();
    if (id == request.end() || !id->is_number_unsigned() ||
        request.value("serviceClass", "") != "UiConfiguration" ||
        request.value("serviceCall", "") != "getLayoutNames") {
        return;
    }
    if (layoutListings_.size() == kLayoutListingsKept) {
        layoutListings_.pop_front();
    }
    layoutListings_.push_back(id->get<std::uint64_t>());
}

MessageText PageSession::scoped(const MessageText& frame) {
    auto message = nlohmann::json::parse(*frame, nullptr, false);
    if (!message.is_object() || message.value("channel", "") != kReplyChannel) {
        return frame;
    }
    auto& data = message["data"];
    const auto id = data.is_object() ? data.find("messageId") : data.end();
    if (id == data.end() || !id->is_number_unsigned()) {
        return frame;
    }
    const auto listing =
        std::find(layoutListings_.begin(), layoutListings_.end(), id->get<std::uint64_t>());
    if (listing == layoutListings_.end()) {
        return frame;
    }
    layoutListings_.erase(listing);
    const auto cut = scope_.rules.filteredReply("UiConfiguration", "getLayoutNames", data.dump());
    if (!cut) {
        return frame;
    }
    data = nlohmann::json::parse(*cut);
    return std::make_shared<const std::string>(
        message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The bus's error text goes to the log; the page gets a fixed message.
void PageSession::answerPublish(std::string head, const std::string& error) {
    if (!error.empty()) {
        logBridgeError("A front-end publication could not be put on the bus: " + error);
        queue(failed(std::move(head), "500::Publish failed"));
        return;
    }
    queue(succeeded(std::move(head)));
}

// Called once for every subscribe or publish passed to the bus, after its reply is queued. If a
// stop finds two outstanding, the first answer leaves one and the second lets the stop go on.
void PageSession::busAnswered() {
    --awaitingBus_;
    if (endsOnceAnswered_ && awaitingBus_ == 0) {
        endForStop();
    }
}

void PageSession::handleDisconnect(const BayeuxMessage& message) {
    assertOnIoThread(environment_->io);
    answerHeldConnect();
    queue(succeeded(message.replyHead(), clientMember()));
    end(false);
}

void PageSession::armExpiry() {
    expiryTimer_.arm(environment_->options.maxInterval, weak_from_this(), [](PageSession& self) {
        if (!self.ended_) {
            logBridgeInfo("Ended the front-end client " + self.tag_ + ": no /meta/connect in time");
            self.end(true);
        }
    });
}

void PageSession::cancelExpiry() {
    expiryTimer_.cancel();
}

void PageSession::endForGrant(std::string error) {
    assertOnIoThread(environment_->io);
    if (ended_ || grantEnded_) {
        return;
    }
    logBridgeInfo("Ending the view client " + tag_ + ": its grant " +
                  (error == "403::expired" ? "has expired" : "was revoked"));
    grantEnded_ = std::move(error);
    if (!attached()) {
        end(true);
        return;
    }
    if (heldConnect_) {
        answerGrantEnded();
    }
}

void PageSession::answerGrantEnded() {
    connectTimer_.cancel();
    gatherTimer_.cancel();
    gathering_ = false;
    heldTimeSync_.reset();
    auto head = std::exchange(heldConnect_, std::nullopt);
    queue(failed(std::move(*head), *grantEnded_,
                 clientMember() + R"(,"advice":{"reconnect":"none"})"),
          Kind::ConnectReply);
    auto self = shared_from_this();  // finish() leaves the server's list, which may hold the last
    auto outlet = outlet_.lock();
    auto rest = finish();
    if (outlet) {
        outlet->sessionEndedWithLastWord(std::move(rest));
    }
}

void PageSession::end(bool closeSocket) {
    assertOnIoThread(environment_->io);
    if (ended_) {
        return;
    }
    auto self = shared_from_this();  // the server's list, which finish() leaves, may hold the last
                                     // reference
    if (host_->stopping()) {
        answerHeldConnectAtStop();
    }
    auto outlet = outlet_.lock();
    auto rest = finish();
    if (outlet) {
        // What is queued (a disconnect's reply) still goes out on the socket.
        outlet->sessionEnded(std::move(rest), closeSocket);
    }
}

OutgoingQueue PageSession::release() {
    assertOnIoThread(environment_->io);
    if (ended_) {
        return {};
    }
    auto self = shared_from_this();
    return finish();
}

void PageSession::endForStop() {
    assertOnIoThread(environment_->io);
    if (ended_) {
        return;
    }
    if (awaitingBus_ > 0) {
        endsOnceAnswered_ = true;  // the replies the bus still owes go out with the rest
        return;
    }
    // What no batch holds yet follows the last one (none is sent again).
    for (std::size_t i = sentUnacknowledged_; i < unacknowledged_.size(); ++i) {
        outbox_.push(unacknowledged_[i]);
    }
    putOwnFirst();
    dropBroadPastAllowance();
    end(false);
}

// Counts broad events that arrive once the server is stopping. What is in the outbox at the end is
// measured afresh by dropBroadPastAllowance().
bool PageSession::takeStopAllowance(std::size_t bytes) {
    if (stopBroadBytes_ + bytes > kStopBroadBytes) {
        stopBroadBytes_ = kStopBroadBytes;  // none after the first that does not fit
        return false;
    }
    stopBroadBytes_ += bytes;
    return true;
}

void PageSession::dropBroadPastAllowance() {
    // The broad events that fit, in order, up to the first that does not.
    std::size_t broad = 0;
    bool full = false;
    outbox_.dropIf([&](const Outgoing& item) {
        if (item.isPagesOwn()) {
            return false;
        }
        full = full || broad + item.text->size() > kStopBroadBytes;
        broad += full ? 0 : item.text->size();
        return full;
    });
}

void PageSession::putOwnFirst() {
    // An acknowledged page's batch ends with its connect reply: nothing moves across one.
    const auto endsBatch = [this](const Outgoing& item) {
        return acknowledged_ && item.kind == Kind::ConnectReply;
    };
    std::size_t start = 0;
    while (start < outbox_.size()) {
        auto end = start;
        while (end < outbox_.size() && !endsBatch(outbox_[end])) {
            ++end;
        }
        outbox_.putOwnFirst(start, end);
        start = end + 1;
    }
}

OutgoingQueue PageSession::finish() {
    ended_ = true;
    connectTimer_.cancel();
    cancelExpiry();
    heldConnect_.reset();
    heldTimeSync_.reset();
    environment_->bus->unsubscribeAll(this);
    environment_->requests->forget(this);
    subscriptions_.clear();
    unacknowledged_.takeAll();
    sentUnacknowledged_ = 0;
    outlet_.reset();
    host_->leave(id_);
    return std::exchange(outbox_, {});
}

}  // namespace orlix::bridge

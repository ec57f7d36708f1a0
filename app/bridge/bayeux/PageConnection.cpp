#include "bridge/bayeux/PageConnection.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "bridge/BridgeLog.hpp"
#include "bridge/BridgeMetrics.hpp"
#include "bridge/DashboardSessions.hpp"
#include "bridge/GrantCheck.hpp"
#include "bridge/bayeux/ClientId.hpp"
#include "bridge/bayeux/ClientTag.hpp"
#include "bridge/bayeux/JsonText.hpp"
#include "bridge/bayeux/PageSession.hpp"
#include "bridge/bayeux/TimeSync.hpp"
#include "bridge/transport/AccessPolicy.hpp"
#include "bridge/transport/GuessPacer.hpp"
#include "bridge/transport/IoThread.hpp"
#include "bridge/transport/PollAnswer.hpp"
#include "bridge/transport/RefusalLog.hpp"

namespace orlix::bridge {

namespace {

// Looks again at a page paused for requests whose replies never came.
constexpr auto kPausedRecheck = std::chrono::seconds(1);

// The messages of one frame stop at the first that reaches this many bytes (an acknowledged
// page's batch excepted): at the server's stop the page's own messages are put ahead of what
// is not yet in a frame, and the frame in flight when the grace ends must finish quickly for
// the close frame to follow it. Large enough that framing costs nothing that counts.
constexpr std::size_t kFrameBudget = 64 * 1024;

constexpr std::string_view kRevoked = "403::revoked";
constexpr std::string_view kExpired = "403::expired";

std::string unknownClient(std::string head) {
    return failed(std::move(head), "402::Unknown client",
                  R"(,"advice":{"reconnect":"handshake","interval":0})");
}

// A handshake's refusal: the page is told not to retry on its own.
std::string refusedHandshake(std::string head, std::string_view error) {
    return failed(
        std::move(head), error,
        std::string(R"(,"version":"1.0","minimumVersion":"1.0","supportedConnectionTypes":)") +
            std::string(kSupportedConnectionTypes) + R"(,"advice":{"reconnect":"none"})");
}

// What a handshake reply tells the page of the host's dashboard: the session the printed link
// serves and this start's instance; and, when the page's address names a session, whether that
// one is open (a link from before a restart names one that has gone).
nlohmann::json dashboardOf(const nlohmann::json& handshakeExt, const DashboardSessions& sessions,
                           const std::string& instance) {
    nlohmann::json dashboard = {{"session", sessions.latest()}, {"instance", instance}};
    if (const auto named = handshakeExt.find("session"); named != handshakeExt.end()) {
        dashboard["sessionOpen"] =
            named->is_string() && sessions.isOpen(named->get_ref<const std::string&>());
    }
    return dashboard;
}

// Whether the handshake offers the connection type it came on.
bool offers(const BayeuxMessage& message, ConnectionType type) {
    if (!message.connectionTypes || message.connectionTypes->front() != '[') {
        return false;
    }
    bool offered = false;
    json::forEachElement(*message.connectionTypes, [&](std::string_view offer) {
        offered = offered || json::stringOf(offer) == nameOf(type);
    });
    return offered;
}

// What a message is to a long-polling link, which pairs connects with their answers.
PollRole pollRoleOf(const Outgoing& item) {
    switch (item.kind) {
        case Outgoing::Kind::ConnectReply:
            return PollRole::ConnectAnswer;
        case Outgoing::Kind::Reply:
        case Outgoing::Kind::HandshakeReply:
            return PollRole::Reply;
        case Outgoing::Kind::Delivery:
            break;
    }
    return PollRole::Other;
}

// A connect's answer, refusals included, is the one a long-polling link pairs with its request.
Outgoing::Kind answerKindOf(const BayeuxMessage& message) {
    return message.channel == "/meta/connect" ? Outgoing::Kind::ConnectReply
                                              : Outgoing::Kind::Reply;
}

}  // namespace

PageConnection::PageConnection(std::shared_ptr<const PageEnvironment> environment,
                               std::shared_ptr<PageHost> host, std::string peer,
                               std::string clientAddress, ConnectionType type)
    : environment_(std::move(environment))
    , host_(std::move(host))
    , peer_(std::move(peer))
    , clientAddress_(std::move(clientAddress))
    , type_(type)
    , tokenBackoff_(environment_->options.maxTokenRefusalsPerConnection,
                    environment_->options.tokenRefusalDelay)
    , idleTimer_(environment_->io.get_executor())
    , recheckTimer_(environment_->io.get_executor())
    , refusalTimer_(environment_->io.get_executor()) {}

PageConnection::~PageConnection() = default;

// ---- what the socket reports ----

void PageConnection::socketOpened() {
    assertOnIoThread(environment_->io);
    armIdleTimer();
}

void PageConnection::frameArrived(std::string frame) {
    assertOnIoThread(environment_->io);
    frame_ = std::move(frame);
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
        } else if (messages_.size() > environment_->options.maxMessagesPerFrame) {
            logBridgeWarning("Refused a frame of " + std::to_string(messages_.size()) +
                             " messages from " + peer_);
            messages_.clear();
            reply(R"({"successful":false,"error":"400::Too many messages in one frame"})");
        }
    } else {
        messages_.push_back(text.substr(start, json::valueEnd(text, start) - start));
    }
    handleMessages();
}

bool PageConnection::fillFrame(std::string& frame) {
    assertOnIoThread(environment_->io);
    // What the queue holds from before (replies to messages of no session, what an ended
    // session left) comes first, as far as the budget goes; then the session's, whole.
    std::size_t bytes = 0;
    inFlight_ = 0;
    while (inFlight_ < queue_.size() && bytes < kFrameBudget) {
        bytes += queue_[inFlight_++].text->size();
    }
    if (inFlight_ == queue_.size() && bytes < kFrameBudget && session_ && session_->hasOutgoing()) {
        session_->takeOutgoing(queue_, kFrameBudget - bytes);
        inFlight_ = queue_.size();
    }
    writingFor_ = session_;
    if (inFlight_ == 0) {
        return false;
    }
    // One contiguous frame: the messages joined into a batch array.
    for (std::size_t i = 0; i < inFlight_; ++i) {
        frame += frame.empty() ? '[' : ',';
        frame += *queue_[i].text;
    }
    frame += ']';
    return true;
}

void PageConnection::frameWritten() {
    assertOnIoThread(environment_->io);
    if (auto session = writingFor_.lock(); session && session == session_) {
        session->written(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(inFlight_));
    }
    queue_.dropFront(std::exchange(inFlight_, 0));
    closeOnceWritten();
    resumeIfDrained();
}

bool PageConnection::fillResponse(std::string& batch, ResponseLane lane) {
    assertOnIoThread(environment_->io);
    const auto chosen =
        choosePollAnswer(lane, pollRolesWaiting(),
                         {session_ && session_->holdsConnect(),
                          heldRefusal_.has_value() || (session_ && session_->awaitsBus())});
    if (chosen.empty()) {
        return false;
    }
    // Only what this answer carries leaves the queues: the rest waits for later ones.
    std::vector<std::size_t> mine;
    std::vector<std::size_t> theirs;
    for (const auto position : chosen) {
        if (position < queue_.size()) {
            mine.push_back(position);
        } else {
            theirs.push_back(position - queue_.size());
        }
    }
    OutgoingQueue taken;
    queue_.takeAt(taken, mine);
    OutgoingQueue fromSession;
    if (!theirs.empty()) {
        session_->takeOutgoing(fromSession, theirs);
    }
    for (const auto* part : {&taken, &fromSession}) {
        for (const auto& item : *part) {
            batch += batch.empty() ? "" : ",";
            batch += *item.text;
        }
    }
    // Handed to the request's connection: written, as far as the page's session goes.
    if (session_ && !fromSession.empty()) {
        session_->written(fromSession.begin(), fromSession.end());
    }
    closeOnceWritten();
    resumeIfDrained();
    return true;
}

std::vector<PollRole> PageConnection::pollRolesWaiting() const {
    std::vector<PollRole> roles;
    for (const auto& item : queue_) {
        roles.push_back(pollRoleOf(item));
    }
    if (session_) {
        for (const auto& item : session_->outgoing()) {
            roles.push_back(pollRoleOf(item));
        }
    }
    return roles;
}

void PageConnection::repliesWaitForAConnect() {
    if (session_ && repliesWait(pollRolesWaiting())) {
        session_->answerHeldConnect();
    }
}

void PageConnection::socketEnding(bool orderly) {
    assertOnIoThread(environment_->io);
    ending_ = true;
    paused_ = false;
    idleTimer_.cancel();
    recheckTimer_.cancel();
    refusalTimer_.cancel();
    if (auto session = std::move(session_)) {
        // A socket the server closes ends its page's session (the page handshakes again); one
        // that broke leaves the session waiting for its page to come back.
        if (orderly) {
            session->release();
        } else {
            session->detach(this);
        }
    }
}

bool PageConnection::dropAllButOwn() {
    assertOnIoThread(environment_->io);
    queue_.dropAllButOwn(inFlight_);
    return queue_.size() > inFlight_ || (session_ && session_->hasOutgoing());
}

// ---- what the session reports ----

bool PageConnection::owesAnswers() const {
    return session_ && session_->awaitsBus();
}

void PageConnection::outgoingReady() {
    assertOnIoThread(environment_->io);
    if (auto socket = socket_.lock()) {
        socket->outgoingReady();
    }
    resumeIfDrained();
}

void PageConnection::sessionEnded(OutgoingQueue rest, bool closeSocket) {
    assertOnIoThread(environment_->io);
    session_.reset();
    queue_.append(std::move(rest));
    auto socket = socket_.lock();
    if (!socket) {
        return;
    }
    if (closeSocket) {
        socket->end(SocketEvent::SessionEnded);
        return;
    }
    socket->outgoingReady();
    armIdleTimer();
}

void PageConnection::sessionEndedWithLastWord(OutgoingQueue rest) {
    if (type_ == ConnectionType::LongPolling) {
        // Each request is a socket of its own: the link answers with the last word.
        sessionEnded(std::move(rest), false);
        return;
    }
    assertOnIoThread(environment_->io);
    session_.reset();
    queue_.append(std::move(rest));
    closingOnceWritten_ = true;
    if (auto socket = socket_.lock()) {
        socket->outgoingReady();
    }
    closeOnceWritten();
}

// ---- the frame's messages ----

void PageConnection::handleMessages() {
    paused_ = false;
    for (;;) {
        if (ending_ || heldRefusal_ || closingOnceWritten_ || awaitingTurn_) {
            // A refusal's back-off goes on from its timer, a token's turn from the pacer; a
            // connection refused too often reads nothing more.
            return;
        }
        if (backlogged()) {
            // Goes on from outgoingReady() or frameWritten(), or from the recheck for requests
            // whose replies never came. The socket reads nothing meanwhile.
            paused_ = true;
            recheckTimer_.arm(kPausedRecheck, weak_from_this(), [](PageConnection& self) {
                if (self.paused_) {
                    self.handleMessages();
                }
            });
            return;
        }
        if (nextMessage_ >= messages_.size()) {
            break;
        }
        if (!tokenTurnTaken(messages_[nextMessage_])) {
            return;
        }
        handleMessage(messages_[nextMessage_++]);
    }
    messages_.clear();
    nextMessage_ = 0;
    frame_.clear();
    if (auto socket = socket_.lock()) {
        socket->readMore();
    }
}

void PageConnection::resumeIfDrained() {
    if (!paused_ || resumeScheduled_ || backlogged()) {
        return;
    }
    // Posted: the session's calls, which handleMessages() may be in, report here.
    resumeScheduled_ = true;
    boost::asio::post(environment_->io, [self = shared_from_this()] {
        self->resumeScheduled_ = false;
        if (self->paused_ && !self->ending_) {
            self->handleMessages();
        }
    });
}

bool PageConnection::backlogged() const {
    return (session_ && session_->backlogged()) ||
           queue_.bytes() > environment_->options.maxQueuedBytes / 2;
}

void PageConnection::handleMessage(std::string_view text) {
    const auto message = BayeuxMessage::read(text);
    if (!message || !message->channel) {
        reply(failed(message ? message->replyHead() : "{", "400::Message is not a Bayeux message"));
        return;
    }
    if (json::depthOf(text) > environment_->options.maxNesting + 1) {
        logBridgeWarning("Refused a message of " + peer_ + ": nested too deeply");
        reply(failed(message->replyHead(), "400::Message nested too deeply"),
              answerKindOf(*message));
        return;
    }
    const std::string_view channel = *message->channel;
    if (channel == "/meta/handshake") {
        handleHandshake(*message);
        return;
    }
    if (type_ == ConnectionType::LongPolling && !checkRequestToken(*message)) {
        return;
    }
    if (!isOwnSession(*message)) {
        // A long-polling page is between requests without a socket all the time: any of its
        // requests takes its session up again, with the same rules.
        if (channel != "/meta/connect" && type_ != ConnectionType::LongPolling) {
            reply(unknownClient(message->replyHead()));
            return;
        }
        if (!resume(*message)) {
            return;
        }
    }
    if (channel == "/meta/connect") {
        const auto socket = socket_.lock();
        session_->handleConnect(*message, socket && socket->connectMayNotWait());
    } else if (channel == "/meta/subscribe") {
        session_->handleSubscribe(*message);
    } else if (channel == "/meta/unsubscribe") {
        session_->handleUnsubscribe(*message);
    } else if (channel == "/meta/disconnect") {
        session_->handleDisconnect(*message);
    } else if (channel.starts_with("/meta/")) {
        reply(failed(message->replyHead(), "404::Unknown meta channel"));
    } else {
        session_->handlePublish(*message);
    }
}

void PageConnection::handleHandshake(const BayeuxMessage& message) {
    const auto receivedMs = hostTimeMs();
    const auto ext = message.parsedExt();
    auto token = scopeOf(ext);
    if (!token.scope) {
        environment_->metrics->handshake(BridgeMetrics::Handshake::WrongToken);
        const auto why = token.refusal == kRevoked   ? ": a revoked view token"
                         : token.refusal == kExpired ? ": an expired view token"
                                                     : ": missing or wrong token";
        refuseToken(refusedHandshake(message.replyHead(), token.refusal),
                    "Refused a handshake from " + peer_ + why);
        return;
    }
    if (!offers(message, type_)) {
        environment_->metrics->handshake(BridgeMetrics::Handshake::Unsupported);
        reply(refusedHandshake(message.replyHead(), "406::Unsupported connection types"));
        return;
    }
    if (auto previous = std::move(session_)) {
        // A new handshake replaces the socket's session; what it still had queued goes out.
        queue_.append(previous->release());
    }
    if (host_->pageLimitReached()) {
        environment_->metrics->handshake(BridgeMetrics::Handshake::TooManyPages);
        logBridgeWarning("Refused a handshake from " + peer_ + ": the server has " +
                         std::to_string(environment_->options.maxPages) + " pages");
        reply(failed(message.replyHead(), "503::Too many pages",
                     R"(,"advice":{"reconnect":"handshake","interval":5000})"));
        return;
    }
    const auto ack = ext.find("ack");
    const bool acknowledged = ack != ext.end() && *ack == true;
    if (token.scope->rules.isView()) {
        environment_->grants->noteUse(token.scope->grant);
    }
    session_ = std::make_shared<PageSession>(newClientId(), environment_, host_, acknowledged,
                                             std::move(*token.scope));
    environment_->metrics->handshake(BridgeMetrics::Handshake::Accepted);
    host_->join(session_, socket_);
    session_->attach(shared_from_this(), type_);
    idleTimer_.cancel();

    nlohmann::json replyExt = {{"dashboard", dashboardOf(ext, *environment_->dashboardSessions,
                                                         environment_->options.instanceId)}};
    replyExt["dashboard"]["scope"] = std::move(token.described);
    if (acknowledged) {
        replyExt["ack"] = true;
    }
    std::string extText = replyExt.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (const auto timeSync = TimeSync::read(ext, receivedMs)) {
        extText.back() = ',';
        extText += timeSync->replyMember(hostTimeMs()) + '}';
    }
    std::string members =
        std::string(R"(,"version":"1.0","minimumVersion":"1.0","supportedConnectionTypes":)") +
        std::string(kSupportedConnectionTypes) + R"(,"clientId":")" + session_->id() +
        R"(","advice":)" + environment_->adviceText + R"(,"ext":)" + extText;
    session_->queue(succeeded(message.replyHead(), members), Outgoing::Kind::HandshakeReply);
}

bool PageConnection::resume(const BayeuxMessage& message) {
    auto refusal = unknownClient(message.replyHead());
    auto session =
        session_ || !message.clientId ? nullptr : host_->find(std::string(*message.clientId));
    if (!session) {
        reply(std::move(refusal), answerKindOf(message));
        return false;
    }
    if (const auto ext = message.parsedExt(); ext.contains("token") && !carriesLiveToken(ext)) {
        refuseToken(std::move(refusal),
                    "Refused to resume the front-end client " + session->tag() + " on " + peer_ +
                        ": wrong token",
                    answerKindOf(message));
        return false;
    }
    // The session was made with the token, and its clientId is a secret that only its page
    // holds: while no socket holds the session, whoever presents the clientId takes it up (a
    // long-polling request, a change of transport, a reconnect after a drop). A session that a
    // live socket holds stays there, token or not.
    if (session->attached()) {
        environment_->refusals->record("resume", "Refused to resume the front-end client " +
                                                     session->tag() + " on " + peer_ +
                                                     ": it is connected on another socket");
        reply(std::move(refusal), answerKindOf(message));
        return false;
    }
    session_ = std::move(session);
    host_->join(session_, socket_);
    session_->attach(shared_from_this(), type_);
    idleTimer_.cancel();
    logBridgeDebug("The front-end client " + session_->tag() + " came back on " + peer_);
    return true;
}

bool PageConnection::tokenTurnTaken(std::string_view text) {
    // A connection with a session proved the token or the clientId already, and a message that
    // names a session (a long-polling page's next request) is that page's by its clientId:
    // what they send guesses nothing.
    if (session_ || std::exchange(turnGiven_, false)) {
        return true;
    }
    if (const auto message = BayeuxMessage::read(text);
        message && message->clientId && host_->find(std::string(*message->clientId))) {
        return true;
    }
    const auto turn = environment_->guessPacer->request(clientAddress_, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || self->ending_ || self->socket_.expired()) {
            return false;
        }
        self->awaitingTurn_ = false;
        self->turnGiven_ = true;
        self->handleMessages();
        return true;
    });
    switch (turn) {
        case GuessPacer::Turn::Now:
            return true;
        case GuessPacer::Turn::Later:
            awaitingTurn_ = true;
            return false;
        case GuessPacer::Turn::Refused:
            break;
    }
    environment_->refusals->record("paced guess",
                                   "Closed the connection of " + peer_ +
                                       " unanswered: its address is past its refusals and "
                                       "its guesses wait for their turn already");
    if (auto socket = socket_.lock()) {
        socket->abort();
    }
    return false;
}

bool PageConnection::carriesToken(const nlohmann::json& ext) const {
    const auto token = ext.find("token");
    return token != ext.end() && token->is_string() &&
           constantTimeEquals(token->get_ref<const std::string&>(), environment_->options.token);
}

PageConnection::TokenScope PageConnection::scopeOf(const nlohmann::json& ext) const {
    if (carriesToken(ext)) {
        return {.scope = PageScope{}, .described = {{"kind", "full"}}};
    }
    const auto token = ext.find("token");
    if (!environment_->grants || token == ext.end() || !token->is_string()) {
        return {};
    }
    auto grant = environment_->grants->match(token->get_ref<const std::string&>());
    switch (grant.verdict) {
        case GrantCheck::Verdict::Valid:
            break;
        case GrantCheck::Verdict::Expired:
            return {.scope = std::nullopt, .refusal = kExpired, .described = {}};
        case GrantCheck::Verdict::Revoked:
            return {.scope = std::nullopt, .refusal = kRevoked, .described = {}};
        case GrantCheck::Verdict::None:
            return {};
    }
    nlohmann::json described = {
        {"kind", "view"},
        {"grant", grant.id},
        {"label", grant.label.empty() ? nlohmann::json() : nlohmann::json(grant.label)},
        {"layouts", grant.layouts.empty() ? nlohmann::json() : nlohmann::json(grant.layouts)}};
    return {.scope = PageScope{ViewScope::view(grant.layouts), grant.id, grant.label},
            .described = std::move(described)};
}

bool PageConnection::checkRequestToken(const BayeuxMessage& message) {
    const auto ext = message.parsedExt();
    if (!ext.contains("token")) {
        return true;
    }
    const auto token = scopeOf(ext);
    if (token.scope) {
        return true;
    }
    if (token.refusal != kWrongToken) {
        // A view page whose grant has ended: told why, and not to come back.
        refuseToken(failed(message.replyHead(), token.refusal, R"(,"advice":{"reconnect":"none"})"),
                    "Refused a long-polling request from " + peer_ + ": its view grant ended",
                    answerKindOf(message));
        return false;
    }
    refuseToken(unknownClient(message.replyHead()),
                "Refused a long-polling request from " + peer_ + ": wrong token",
                answerKindOf(message));
    return false;
}

void PageConnection::refuseToken(std::string answer, std::string line, Outgoing::Kind kind) {
    const bool addressWithinBudget = host_->countTokenRefusal(clientAddress_);
    const auto verdict = tokenBackoff_.refuse(addressWithinBudget);
    if (verdict.closes) {
        line += addressWithinBudget ? "; closing it after its " +
                                          std::to_string(tokenBackoff_.refusals()) + " refusals"
                                    : "; closing it: its address is past its refusals";
        closingOnceWritten_ = true;
    }
    environment_->refusals->record("token", line);
    if (verdict.wait.count() == 0) {
        reply(std::move(answer), kind);
        return;
    }
    heldRefusal_ = std::move(answer);
    heldRefusalKind_ = kind;
    refusalTimer_.arm(verdict.wait, weak_from_this(), [](PageConnection& self) {
        self.reply(*std::exchange(self.heldRefusal_, std::nullopt), self.heldRefusalKind_);
        self.handleMessages();
    });
}

void PageConnection::closeOnceWritten() {
    if (!closingOnceWritten_ || !queue_.empty() || (session_ && session_->hasOutgoing())) {
        return;
    }
    // Posted: the socket reports a written frame before it moves on from the write.
    boost::asio::post(environment_->io, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (auto socket = self ? self->socket_.lock() : nullptr) {
            socket->end(SocketEvent::Refused);
        }
    });
}

bool PageConnection::isOwnSession(const BayeuxMessage& message) const {
    return session_ && message.clientId && constantTimeEquals(*message.clientId, session_->id());
}

// ---- writing ----

void PageConnection::reply(std::string text, Outgoing::Kind kind) {
    if (session_) {
        session_->queue(std::move(text), kind);
        return;
    }
    if (ending_) {
        return;
    }
    queue_.push({std::make_shared<const std::string>(std::move(text)), kind});
    auto socket = socket_.lock();
    if (!socket) {
        return;
    }
    if (queue_.bytes() > environment_->options.maxQueuedBytes) {
        logBridgeWarning("Closed the front-end connection of " + peer_ +
                         ": its send queue overflowed");
        socket->abort();
        return;
    }
    socket->outgoingReady();
}

void PageConnection::armIdleTimer() {
    idleTimer_.arm(environment_->options.maxInterval, weak_from_this(), [](PageConnection& self) {
        if (self.session_) {
            return;
        }
        logBridgeInfo("Dropped the idle front-end connection of " + self.peer_ +
                      ": no handshake in time");
        if (auto socket = self.socket_.lock()) {
            socket->end(SocketEvent::IdleTimeout);
        }
    });
}

}  // namespace orlix::bridge

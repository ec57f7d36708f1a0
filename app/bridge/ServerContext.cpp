#include "bridge/ServerContext.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "bridge/BridgeLog.hpp"
#include "bridge/GrantCheck.hpp"
#include "bridge/bayeux/PageConnection.hpp"
#include "bridge/bayeux/PageSession.hpp"
#include "bridge/bayeux/PollBatch.hpp"
#include "bridge/dashboard/RequestTracker.hpp"
#include "bridge/transport/CheckedStream.hpp"
#include "bridge/transport/ConnectionEnds.hpp"
#include "bridge/transport/IoThread.hpp"
#include "bridge/transport/PageSocket.hpp"

namespace orlix::bridge {

namespace {

// A refusal's kind as a metrics label: "pending connection" → "pending_connection".
std::string reasonLabel(std::string_view kind) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can have.
    std::string label(kind);
    for (auto& c : label) {
        c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return label;
}

// A page holds a connect and at most one other request open at once: the connections of that
// many of its requests are its own; any further one stays pending, bounded as before.
constexpr std::size_t kPageRequestsOutsidePending = 2;

}  // namespace

ServerContext::ServerContext(boost::asio::io_context& serverIo, BayeuxServerOptions serverOptions,
                             AccessPolicy policy, std::string authority,
                             std::shared_ptr<BusBridge> busBridge,
                             std::shared_ptr<RequestTracker> requestTracker,
                             std::shared_ptr<BridgeMetrics> bridgeMetrics,
                             std::shared_ptr<const DashboardSessions> announcedSessions,
                             std::shared_ptr<const StopMark> stop,
                             std::shared_ptr<GrantCheck> viewGrants)
    : io(serverIo)
    , options(std::move(serverOptions))
    , accessPolicy(std::move(policy))
    , refusals(std::make_shared<RefusalLog>(
          serverIo.get_executor(), options.refusalLogInterval,
          [](std::string_view line) { logBridgeWarning(line); },
          [counts = bridgeMetrics](std::string_view kind) { counts->refused(reasonLabel(kind)); }))
    , addressRefusals({options.tokenRefusalsPerAddress, options.tokenRefusalInterval,
                       options.maxRefusingAddresses})
    , guessPacer(std::make_shared<GuessPacer>(
          serverIo.get_executor(), addressRefusals,
          GuessPacer::Limits{options.guessInterval, options.guessesWaitingPerAddress,
                             options.maxRefusingAddresses}))
    , bridge(std::move(busBridge))
    , tracker(std::move(requestTracker))
    , grants(std::move(viewGrants))
    , metrics(std::move(bridgeMetrics))
    , boundAuthority(std::move(authority))
    , staticFiles(options.staticRoot)
    , base(BasePath::parse(options.basePath).value_or(BasePath()))
    , heldConnects(std::make_shared<HeldConnects>(options.maxHeldConnectsPerAddress,
                                                  options.multipleClientsInterval,
                                                  options.connectTimeout, options.maxInterval))
    , stop_(std::move(stop))
    , trustedProxies_(parseTrustedProxies(options.trustedProxies))
    , pageEnvironment_{io,
                       options,
                       tracker,
                       bridge,
                       metrics,
                       refusals,
                       guessPacer,
                       std::move(announcedSessions),
                       R"({"reconnect":"retry","interval":0,"timeout":)" +
                           std::to_string(options.connectTimeout.count()) + R"(,"maxInterval":)" +
                           std::to_string(options.maxInterval.count()) + "}",
                       heldConnects->multipleClientsAdvice(),
                       grants}
    , routes_({options, boundAuthority, trustedProxies_, addressRefusals, guessPacer, refusals,
               metrics, tracker, stop_, [this] { return gauges(); }, grants,
               [this] { return grantsInUse(); }})
    , pending_({options.maxPendingConnections, options.maxPendingPerAddress}) {}

std::shared_ptr<const PageEnvironment> ServerContext::pageEnvironment() {
    return {shared_from_this(), &pageEnvironment_};
}

std::shared_ptr<PageConnection> ServerContext::makePageConnection(std::string peer,
                                                                  std::string clientAddress,
                                                                  ConnectionType type) {
    return std::make_shared<PageConnection>(pageEnvironment(), shared_from_this(), std::move(peer),
                                            std::move(clientAddress), type);
}

void ServerContext::connectionOpened(const std::shared_ptr<Connection>& connection) {
    assertOnIoThread(io);
    // The table holds weak pointers, so being listed does not keep a connection alive. Adding one
    // a second time changes nothing.
    if (connections_.emplace(connection.get(), connection).second) {
        connectionCount = connections_.size();
    }
}

void ServerContext::connectionClosed(const Connection* connection) {
    assertOnIoThread(io);
    // A connection may close before it became a page, so its pending place is given back here as
    // well.
    pending_.leave(connection);
    connections_.erase(connection);
    connectionCount = connections_.size();
    if (connections_.empty() && whenClosed_) {
        // The callback is taken out of the member before it runs, so it runs once and may itself
        // set a new one.
        std::exchange(whenClosed_, nullptr)();
    }
}

void ServerContext::abortAll() {
    assertOnIoThread(io);
    // Strong pointers are collected first: abort() may lead back to connectionClosed(), which
    // would erase from the table during the loop.
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [key, weak] : connections_) {
        if (auto connection = weak.lock()) {
            open.push_back(std::move(connection));
        }
    }
    // Cleared before the aborts, so that the last connection to close does not set off the
    // callback given to goAwayAll().
    whenClosed_ = nullptr;
    for (const auto& connection : open) {
        connection->abort();
    }
    connections_.clear();
    connectionCount = 0;
}

std::vector<std::shared_ptr<Connection>> ServerContext::openConnections() const {
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [key, weak] : connections_) {
        if (auto connection = weak.lock()) {
            open.push_back(std::move(connection));
        }
    }
    return open;
}

void ServerContext::graceOverAll() {
    assertOnIoThread(io);
    for (const auto& connection : openConnections()) {
        connection->graceOver();
    }
}

void ServerContext::goAwayAll(std::function<void()> whenClosed) {
    assertOnIoThread(io);
    const auto open = openConnections();
    // With nothing open, no connectionClosed() would follow to make the call, so it is made at
    // once.
    if (open.empty()) {
        whenClosed();
        return;
    }
    // Stored before the loop because a connection may close within goAway(), and the last one to
    // do so must find the callback.
    whenClosed_ = std::move(whenClosed);
    for (const auto& connection : open) {
        connection->goAway();
    }
}

void ServerContext::upgradeToPage(PlainStream stream, std::string earlyBytes, Request request) {
    startPage(std::move(stream), std::move(earlyBytes), std::move(request));
}

void ServerContext::upgradeToPage(TlsStream stream, std::string earlyBytes, Request request) {
    startPage(std::move(stream), std::move(earlyBytes), std::move(request));
}

template <class Stream>
void ServerContext::startPage(Stream stream, std::string earlyBytes, Request request) {
    assertOnIoThread(io);
    const auto& socket = boost::beast::get_lowest_layer(stream).socket();
    const auto peerAddress = peerAddressOf(socket);
    if (!peerAddress) {
        return;  // the peer went meanwhile: the stream closes with nothing more to say
    }
    auto peer = peerOf(socket);
    // The client it speaks for: what token refusals are counted by, and its pending bound.
    const auto client = clientAddressOf(*peerAddress, request, trustedProxies_);
    auto connection = makePageConnection(peer, client, ConnectionType::WebSocket);
    auto pageSocket = std::make_shared<PageSocket<CheckedStream<Stream>>>(
        CheckedStream<Stream>(std::move(stream), std::move(earlyBytes)), io, shared_from_this(),
        options.maxFrameBytes, std::move(peer));
    connection->serve(pageSocket);
    // Pending until its page handshakes or resumes (join), as the client it speaks for.
    const bool fromProxy =
        client == peerAddress->to_string() && isTrustedProxy(*peerAddress, trustedProxies_);
    endDropped(pending_.admit(pageSocket, client,
                              fromProxy ? PendingConnections::AddressBound::Off
                                        : PendingConnections::AddressBound::Applies));
    pageSocket->run(std::move(request), std::move(connection));
}

void ServerContext::admitPending(const std::shared_ptr<Connection>& connection,
                                 const boost::asio::ip::address& peer) {
    assertOnIoThread(io);
    // No request has been read at this point, so the connection is filed under its peer. For a
    // trusted proxy the bound per address waits until requestRead() learns the client.
    endDropped(pending_.admit(connection, canonicalAddress(peer).to_string(),
                              isTrustedProxy(peer, trustedProxies_)
                                  ? PendingConnections::AddressBound::Off
                                  : PendingConnections::AddressBound::Applies));
}

void ServerContext::requestRead(const Connection& connection, const boost::asio::ip::address& peer,
                                const Request& request) {
    assertOnIoThread(io);
    if (!isTrustedProxy(peer, trustedProxies_)) {
        return;  // it speaks for its peer, as admitted
    }
    const auto client = clientAddressOf(peer, request, trustedProxies_);
    // Moves the pending entry from the proxy's address to the client named in the request, where
    // the bound per address applies from now on. If the request names nobody else, the proxy's
    // exemption stays. The move can itself cause a drop.
    endDropped(pending_.readdress(&connection, client,
                                  client == canonicalAddress(peer).to_string()
                                      ? PendingConnections::AddressBound::Off
                                      : PendingConnections::AddressBound::Applies));
}

void ServerContext::join(const std::shared_ptr<PageSession>& session,
                         const std::weak_ptr<FrameSocket>& socket) {
    assertOnIoThread(io);
    const auto& clientId = session->id();
    sessions_[clientId] = session;
    sessionCount = sessions_.size();
    const auto joined = socket.lock();
    if (!joined) {
        return;
    }
    pending_.leave(joined.get());
    if (auto link = std::dynamic_pointer_cast<PollingSocket>(joined)) {
        pollingLinks_[clientId] = PollingLink{link, true};
        for (const auto* request : link->openRequests()) {
            claimForPage(*link, *request);
        }
    }
}

void ServerContext::claimForPage(const PollingSocket& link, const PollResponder& request) {
    const auto open = link.openRequests();
    const auto position = std::find(open.begin(), open.end(), &request);
    if (position != open.end() &&
        static_cast<std::size_t>(position - open.begin()) < kPageRequestsOutsidePending) {
        pending_.leave(request.connection());
    }
}

void ServerContext::pollAnswered(const std::shared_ptr<Connection>& connection,
                                 const boost::asio::ip::address& peer) {
    assertOnIoThread(io);
    if (!pending_.holds(connection.get())) {
        admitPending(connection, peer);
    }
}

void ServerContext::pollArrived(const std::shared_ptr<PollResponder>& responder, std::string peer,
                                const boost::asio::ip::address& address, Request request) {
    assertOnIoThread(io);
    std::string body = std::move(request.body());
    const auto batch = PollBatch::read(body);
    std::shared_ptr<PollingSocket> link;
    bool pagesLink = false;
    if (batch.clientId) {
        const auto found = pollingLinks_.find(*batch.clientId);
        if (found != pollingLinks_.end()) {
            link = found->second.link.lock();
            pagesLink = found->second.joined;
            if (!link) {
                pollingLinks_.erase(found);
            }
        }
    }
    if (!link) {
        // A handshake, or a page whose link ended between its requests (or that comes from
        // another transport): a link of its own, which the token decides about.
        auto client = clientAddressOf(address, request, trustedProxies_);
        auto connection = makePageConnection(std::move(peer), client, ConnectionType::LongPolling);
        link = std::make_shared<PollingSocket>(io, connection, heldConnects, std::move(client));
        connection->serve(link);
        link->open();
        if (batch.clientId && find(*batch.clientId)) {
            // Its page's other requests, sent at the same time, go to the same link.
            pollingLinks_[*batch.clientId] = PollingLink{link, false};
        }
    }
    link->arrive(responder, std::move(body), batch.holdsConnect, batch.messages);
    if (pagesLink && link) {
        // The request named the session its link holds: its connection is the page's.
        claimForPage(*link, *responder);
    }
}

void ServerContext::endDropped(PendingConnections::Dropped dropped) {
    // Most admissions need no room made, and then there is nothing to end.
    if (!dropped.connection) {
        return;
    }
    const auto& limits = pending_.limits();
    refusals->record("pending connection", "Dropped the oldest connection from " + dropped.address +
                                               " that was not a page yet, to make room (at most " +
                                               std::to_string(limits.total) +
                                               " such connections, " +
                                               std::to_string(limits.perAddress) + " per address)");
    // `dropped` holds the connection itself, so it stays alive through the abort even if its other
    // owners let go of it.
    dropped.connection->abort();
}

void ServerContext::accessRefused(const AccessRefusal& refusal, std::string_view peer) {
    assertOnIoThread(io);
    // The field name serves as the refusal's kind, which reasonLabel() turns into the metrics
    // label.
    refusals->record(refusal.field(), refusal.logLine(peer));
}

bool ServerContext::answerRoute(std::string_view target, const Request& request,
                                const boost::asio::ip::address& peer, std::string_view remote,
                                const std::shared_ptr<RouteResponder>& responder) {
    assertOnIoThread(io);
    return routes_.answer(target, request, peer, remote, responder);
}

BridgeMetrics::Gauges ServerContext::gauges() const {
    assertOnIoThread(io);
    BridgeMetrics::Gauges gauges;
    gauges.sessions = sessions_.size();
    for (const auto& [id, session] : sessions_) {
        gauges.pages += session->attached() ? 1 : 0;
        gauges.sendQueueBytes += session->waitingBytes();
    }
    gauges.connections = connections_.size();
    gauges.operationsRunning = tracker->operationsRunning();
    gauges.descriptors = openDescriptorCount();
    return gauges;
}

// Both conditions must hold. With maxPages at 100 and the page limit reached, 100 connections
// still let another in, while 101 do not.
bool ServerContext::pageSocketsFull() const {
    // Every page the server may hold could have its socket already: this one can only be a
    // page too many. (A page coming back to a session without a socket still gets in while
    // connections are fewer.)
    return pageLimitReached() && connectionCount.load() > options.maxPages;
}

void ServerContext::leave(const std::string& clientId) {
    assertOnIoThread(io);
    sessions_.erase(clientId);
    pollingLinks_.erase(clientId);
    sessionCount = sessions_.size();
}

std::shared_ptr<PageSession> ServerContext::find(const std::string& clientId) const {
    assertOnIoThread(io);
    const auto it = sessions_.find(clientId);
    return it == sessions_.end() ? nullptr : it->second;
}

bool ServerContext::firstToRefuse(const MessageText& message) {
    assertOnIoThread(io);
    // Compares the identity of the message, not its text, and remembers just the latest: A, A, B,
    // A gives true, false, true, true. The weak pointer does not keep the message in memory, and
    // once it is gone a new message at the same address is not mistaken for it.
    if (lastRefused_.lock() == message) {
        return false;
    }
    lastRefused_ = message;
    return true;
}

void ServerContext::reviewGrants() {
    assertOnIoThread(io);
    if (!grants) {
        return;
    }
    std::vector<std::pair<std::shared_ptr<PageSession>, GrantCheck::Verdict>> ended;
    for (const auto& [id, session] : sessions_) {
        if (!session->scope().rules.isView()) {
            continue;
        }
        if (const auto verdict = grants->verdictOf(session->scope().grant);
            verdict != GrantCheck::Verdict::Valid) {
            ended.emplace_back(session, verdict);
        }
    }
    // Ending a session takes it out of sessions_.
    for (const auto& [session, verdict] : ended) {
        session->endForGrant(verdict == GrantCheck::Verdict::Expired ? "403::expired"
                                                                     : "403::revoked");
    }
}

std::vector<MonitoringRoutes::GrantInUse> ServerContext::grantsInUse() const {
    assertOnIoThread(io);
    std::map<std::string, MonitoringRoutes::GrantInUse> used;
    for (const auto& [id, session] : sessions_) {
        const auto& scope = session->scope();
        if (scope.rules.isView()) {
            auto& grant = used[scope.grant];
            grant.id = scope.grant;
            grant.label = scope.label;
            ++grant.pages;
        }
    }
    std::vector<MonitoringRoutes::GrantInUse> listed;
    for (auto& [id, grant] : used) {
        listed.push_back(std::move(grant));
    }
    return listed;
}

void ServerContext::endAllSessions() {
    assertOnIoThread(io);
    std::vector<std::shared_ptr<PageSession>> all;
    all.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) {
        all.push_back(session);
    }
    for (const auto& session : all) {
        session->endForStop();
    }
}

}  // namespace orlix::bridge

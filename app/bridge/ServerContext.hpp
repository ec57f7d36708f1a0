#pragma once

// What every connection of one BayeuxServer shares: the options, the access policy (with the
// log of what it refused, and the token refusals by client address), the bus bridge, the static
// files, the open connections (so that stop() can close them), the ones not pages yet (bounded in
// all and per client address) and the pages' Bayeux sessions by clientId (so that a page can come
// back on a new socket), the long-polling links of pages by clientId, the metrics and the
// monitoring routes. The transport's connections see it as their ConnectionOwner, the pages'
// connections and sessions as their PageHost, and neither reaches further. Lives on the server's
// io_context thread; only the counters and the stop's state are read from other threads, and the
// announced dashboard sessions and the stop's state are set from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bridge/BridgeMetrics.hpp"
#include "bridge/BridgeSettings.hpp"
#include "bridge/DashboardSessions.hpp"
#include "bridge/MonitoringRoutes.hpp"
#include "bridge/StopState.hpp"
#include "bridge/bayeux/BusBridge.hpp"
#include "bridge/bayeux/ConnectionType.hpp"
#include "bridge/bayeux/PageHost.hpp"
#include "bridge/transport/AccessPolicy.hpp"
#include "bridge/transport/AddressRefusals.hpp"
#include "bridge/transport/BasePath.hpp"
#include "bridge/transport/ClientAddress.hpp"
#include "bridge/transport/Connection.hpp"
#include "bridge/transport/FrameSocket.hpp"
#include "bridge/transport/GuessPacer.hpp"
#include "bridge/transport/HeldConnects.hpp"
#include "bridge/transport/PendingConnections.hpp"
#include "bridge/transport/PollingSocket.hpp"
#include "bridge/transport/RefusalLog.hpp"
#include "bridge/transport/StaticFiles.hpp"

namespace orlix::bridge {

class GrantCheck;
class PageConnection;
class PageSession;
class RequestTracker;

struct ServerContext final : ConnectionOwner,
                             PageHost,
                             std::enable_shared_from_this<ServerContext> {
    // `authority`: the bound "ADDRESS:PORT"; `stop`: the server's stop state.
    ServerContext(boost::asio::io_context& serverIo, BayeuxServerOptions serverOptions,
                  AccessPolicy accessPolicy, std::string authority,
                  std::shared_ptr<BusBridge> busBridge,
                  std::shared_ptr<RequestTracker> requestTracker,
                  std::shared_ptr<BridgeMetrics> bridgeMetrics,
                  std::shared_ptr<const DashboardSessions> announcedSessions,
                  std::shared_ptr<const StopMark> stop, std::shared_ptr<GrantCheck> viewGrants);

    void connectionOpened(const std::shared_ptr<Connection>& connection) override;
    void connectionClosed(const Connection* connection) override;
    void requestRead(const Connection& connection, const boost::asio::ip::address& peer,
                     const Request& request) override;
    void upgradeToPage(PlainStream stream, std::string earlyBytes, Request request) override;
    void upgradeToPage(TlsStream stream, std::string earlyBytes, Request request) override;
    void pollArrived(const std::shared_ptr<PollResponder>& responder, std::string peer,
                     const boost::asio::ip::address& address, Request request) override;
    void pollAnswered(const std::shared_ptr<Connection>& connection,
                      const boost::asio::ip::address& peer) override;
    std::size_t maxPollBytes() const override { return options.maxFrameBytes; }
    bool pageSocketsFull() const override;
    std::size_t maxPages() const override { return options.maxPages; }
    const AccessPolicy& access() const override { return accessPolicy; }
    const TrustedProxies& trustedProxies() const override { return trustedProxies_; }
    void accessRefused(const AccessRefusal& refusal, std::string_view peer) override;
    void refused(std::string_view kind, std::string_view line) override {
        refusals->record(kind, line);
    }
    const StaticFiles& files() const override { return staticFiles; }
    const BasePath& basePath() const override { return base; }
    bool answerRoute(std::string_view target, const Request& request,
                     const boost::asio::ip::address& peer, std::string_view remote,
                     const std::shared_ptr<RouteResponder>& responder) override;
    // The metrics' gauges as they are now.
    BridgeMetrics::Gauges gauges() const;
    // Aborts every open connection.
    void abortAll();
    // Asks every open connection to go away; `whenClosed` runs once none is left.
    void goAwayAll(std::function<void()> whenClosed);
    // Tells every open connection that the stop's grace is over.
    void graceOverAll();

    // A new connection from `peer`, not a page yet: it joins the pending ones (bounded).
    void admitPending(const std::shared_ptr<Connection>& connection,
                      const boost::asio::ip::address& peer);
    // PageHost. join(): the connections of a long-polling link's first open requests are the
    // page's too, no longer pending.
    void join(const std::shared_ptr<PageSession>& session,
              const std::weak_ptr<FrameSocket>& socket) override;
    std::shared_ptr<PageSession> find(const std::string& clientId) const override;
    void leave(const std::string& clientId) override;
    // Pages are Bayeux sessions, with or without a socket: "503::Too many pages" past them.
    bool pageLimitReached() const override { return sessions_.size() >= options.maxPages; }
    bool countTokenRefusal(const std::string& clientAddress) override {
        return addressRefusals.record(clientAddress);
    }
    bool stopping() const override { return stop_->load() == StopState::Running; }
    bool firstToRefuse(const MessageText& message) override;

    // Ends the sessions of view pages whose grant is no longer valid (the grants changed).
    void reviewGrants();
    // The view grants the sessions use, with their count of pages.
    std::vector<MonitoringRoutes::GrantInUse> grantsInUse() const;

    // Ends every page's session for the server's stop, attached to a socket or not; what each
    // still has to send goes to its socket with the page's own messages first.
    void endAllSessions();

    boost::asio::io_context& io;
    const BayeuxServerOptions options;
    const AccessPolicy accessPolicy;
    // Bursts of refusals are summarised; the server writes what is still counted at its stop.
    const std::shared_ptr<RefusalLog> refusals;
    // Token refusals by client address, which bound guessing over many connections, and the
    // pace of comparisons past that budget, which bounds its rate.
    AddressRefusals addressRefusals;
    const std::shared_ptr<GuessPacer> guessPacer;
    const std::shared_ptr<BusBridge> bridge;
    const std::shared_ptr<RequestTracker> tracker;
    // Null: the full token only.
    const std::shared_ptr<GrantCheck> grants;
    // Shared with the tracker, which counts the requests.
    const std::shared_ptr<BridgeMetrics> metrics;
    const std::string boundAuthority;
    const StaticFiles staticFiles;
    const BasePath base;
    // Long-polling connects held per client address, and the advice past the bound.
    const std::shared_ptr<HeldConnects> heldConnects;
    std::atomic<std::size_t> connectionCount{0};
    std::atomic<std::size_t> sessionCount{0};

  private:
    std::weak_ptr<const std::string> lastRefused_;

    std::vector<std::shared_ptr<Connection>> openConnections() const;
    // What the pages' connections and sessions are handed, kept alive by this context.
    std::shared_ptr<const PageEnvironment> pageEnvironment();
    std::shared_ptr<PageConnection> makePageConnection(std::string peer, std::string clientAddress,
                                                       ConnectionType type);
    // Makes the page's socket over `stream` and its Bayeux side.
    template <class Stream>
    void startPage(Stream stream, std::string earlyBytes, Request request);

    // Ends a connection dropped to make room for a newcomer.
    void endDropped(PendingConnections::Dropped dropped);
    // The connection of a page's open long-polling request leaves the pending ones, for the
    // first few requests the page holds open at once.
    void claimForPage(const PollingSocket& link, const PollResponder& request);

    const std::shared_ptr<const StopMark> stop_;
    const TrustedProxies trustedProxies_;
    const PageEnvironment pageEnvironment_;
    MonitoringRoutes routes_;
    PendingConnections pending_;
    std::map<const Connection*, std::weak_ptr<Connection>> connections_;
    std::unordered_map<std::string, std::shared_ptr<PageSession>> sessions_;
    // The long-polling links by the clientId of their page; `joined`: the link holds that
    // page's session (not only a request that names it).
    struct PollingLink {
        std::weak_ptr<PollingSocket> link;
        bool joined = false;
    };
    std::unordered_map<std::string, PollingLink> pollingLinks_;
    std::function<void()> whenClosed_;
};

}  // namespace orlix::bridge

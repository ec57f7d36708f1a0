#pragma once

// What every connection of one BayeuxServer shares: the options, the access policy (with the
// log of what it refused, and the token refusals by client address), the bus bridge, the static
// files, the open connections (so that stop() can close them), the ones not pages yet (bounded in
// all and per client address) and the pages' Bayeux sessions by clientId (so that a page can come
// back on a new socket), the long-polling links of pages by clientId, the metrics and the
// monitoring routes. Lives on the server's io_context thread; only the counters and the stop's
// mark are read from other threads, and the announced dashboard sessions and the stop's mark are
// set from any thread.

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

#include "bridge/BayeuxServer.hpp"
#include "bridge/BridgeMetrics.hpp"
#include "bridge/DashboardSessions.hpp"
#include "bridge/MonitoringRoutes.hpp"
#include "bridge/bayeux/BusBridge.hpp"
#include "bridge/bayeux/RequestGate.hpp"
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

class PageSession;
class RequestTracker;

struct ServerContext final : ConnectionOwner, std::enable_shared_from_this<ServerContext> {
    // `authority`: the bound "ADDRESS:PORT"; `stopMark`: set once the stop has begun.
    ServerContext(boost::asio::io_context& serverIo, BayeuxServerOptions serverOptions,
                  AccessPolicy accessPolicy, std::string authority,
                  std::shared_ptr<BusBridge> busBridge,
                  std::shared_ptr<RequestTracker> requestTracker,
                  std::shared_ptr<BridgeMetrics> bridgeMetrics,
                  std::shared_ptr<const DashboardSessions> announcedSessions,
                  std::shared_ptr<const std::atomic<bool>> stopMark);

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
    // The client a request from `peer` speaks for (see ClientAddress.hpp).
    std::string clientAddressFor(const boost::asio::ip::address& peer,
                                 const Request& request) const;
    // The metrics' gauges as they are now.
    BridgeMetrics::Gauges gauges() const;
    // Whether the stop has begun (markStopping).
    bool stopBegun() const { return stopMark_->load(); }
    // Aborts every open connection.
    void abortAll();
    // Asks every open connection to go away; `whenClosed` runs once none is left.
    void goAwayAll(std::function<void()> whenClosed);
    // Tells every open connection that the stop's grace is over.
    void graceOverAll();

    // A new connection from `peer`, not a page yet: it joins the pending ones (bounded).
    void admitPending(const std::shared_ptr<Connection>& connection,
                      const boost::asio::ip::address& peer);
    // The socket's page handshook or resumed its session `clientId`: it is a page, no longer
    // pending; a long-polling link is where that page's next requests go while it lives, and
    // the connections of its first open requests are the page's, no longer pending.
    void pageJoined(const std::weak_ptr<FrameSocket>& socket, const std::string& clientId);

    void addClient(const std::shared_ptr<PageSession>& client);
    void removeClient(const std::string& clientId);
    std::shared_ptr<PageSession> findClient(const std::string& clientId) const;
    // Ends every page's session for the server's stop, attached to a socket or not; what each
    // still has to send goes to its socket with the page's own messages first.
    void endAllClients();
    // Whether the server holds as many pages (Bayeux sessions, with or without a socket) as
    // it may: a new handshake is then refused with "503::Too many pages".
    bool pageLimitReached() const { return clients_.size() >= options.maxPages; }
    // A message too large for any page's queue is refused by every page it was meant for:
    // true for the first of them, which logs it once for all.
    bool firstToRefuse(const MessageText& message);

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
    const std::shared_ptr<RequestGate> requests;
    const std::shared_ptr<RequestTracker> tracker;  // the same object as `requests`
    // Shared with the tracker, which counts the requests.
    const std::shared_ptr<BridgeMetrics> metrics;
    const std::string boundAuthority;
    const StaticFiles staticFiles;
    const BasePath base;
    // The sessions the program announced; handshake replies name the latest.
    const std::shared_ptr<const DashboardSessions> dashboardSessions;
    // The advice of successful handshake and connect replies, as JSON text.
    const std::string adviceText;
    // Long-polling connects held per client address, and the advice past the bound.
    const std::shared_ptr<HeldConnects> heldConnects;
    // Set when stop() is called, on its caller's thread.
    std::atomic<bool> stopping{false};

    std::atomic<std::size_t> connectionCount{0};
    std::atomic<std::size_t> clientCount{0};

  private:
    std::weak_ptr<const std::string> lastRefused_;

    std::vector<std::shared_ptr<Connection>> openConnections() const;
    // Makes the page's socket over `stream` and its Bayeux side.
    template <class Stream>
    void startPage(Stream stream, std::string earlyBytes, Request request);

    // Ends a connection dropped to make room for a newcomer.
    void endDropped(PendingConnections::Dropped dropped);
    // The connection of a page's open long-polling request leaves the pending ones, for the
    // first few requests the page holds open at once.
    void claimForPage(const PollingSocket& link, const PollResponder& request);

    const std::shared_ptr<const std::atomic<bool>> stopMark_;
    MonitoringRoutes routes_;
    const TrustedProxies trustedProxies_;
    PendingConnections pending_;
    std::map<const Connection*, std::weak_ptr<Connection>> connections_;
    std::unordered_map<std::string, std::shared_ptr<PageSession>> clients_;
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

#pragma once

// What a page's connection and session need of the server that holds them, and nothing more:
// the store of the pages' sessions (join, find, leave), the page bound, the token-refusal budget
// of a client address, the stop's state, and the one log line for a message too large for any
// page. What does not change while the server runs (the io context, the options, the request
// gate, the bus bridge, the metrics, the refusal log, the guess pacer, the announced dashboard
// sessions, the advice texts, the view grants) is handed to them at construction as their
// PageEnvironment.
//
// The server (ServerContext) implements it; the bridge's tests use a fake. Calls go one way:
// the pages call the host, the host never calls back from inside one of these. The io_context
// thread only.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "bridge/BridgeSettings.hpp"
#include "bridge/bayeux/MessageText.hpp"

namespace orlix::bridge {

class BridgeMetrics;
class BusBridge;
class GrantCheck;
class DashboardSessions;
class FrameSocket;
class GuessPacer;
class PageSession;
class RefusalLog;
class RequestGate;

// What every page's connection and session of one server share, fixed for the server's life.
struct PageEnvironment {
    boost::asio::io_context& io;
    const BayeuxServerOptions& options;
    const std::shared_ptr<RequestGate> requests;
    const std::shared_ptr<BusBridge> bus;
    const std::shared_ptr<BridgeMetrics> metrics;
    // Token refusals and refused takeovers are logged through it, a burst summarised.
    const std::shared_ptr<RefusalLog> refusals;
    // Past an address's refusal budget, its token comparisons wait for their turn.
    const std::shared_ptr<GuessPacer> guessPacer;
    // The sessions the program announced; handshake replies name the latest.
    const std::shared_ptr<const DashboardSessions> dashboardSessions;
    // The advice of successful handshake and connect replies, and of a long-polling connect
    // that may not be held, as JSON text.
    const std::string adviceText;
    const std::string pollAdviceText;
    // The view grants a token other than the full one may be; null: the full token only.
    const std::shared_ptr<GrantCheck> grants;
};

class PageHost {
  public:
    virtual ~PageHost() = default;
    // `socket` carries `session` from now on: a new session joins the store (a handshake), a
    // stored one stays and moves to the socket (a resume). The socket is a page's, no longer
    // pending; a long-polling link is where that page's next requests go.
    virtual void join(const std::shared_ptr<PageSession>& session,
                      const std::weak_ptr<FrameSocket>& socket) = 0;
    // The stored session of `clientId`; null when there is none.
    virtual std::shared_ptr<PageSession> find(const std::string& clientId) const = 0;
    // The session of `clientId` has ended: it leaves the store.
    virtual void leave(const std::string& clientId) = 0;
    // Whether the store holds as many sessions as the server may (maxPages): a new handshake
    // is then refused.
    virtual bool pageLimitReached() const = 0;
    // Counts a wrong or missing token from `clientAddress`; false once that address is past its
    // budget (its connections then close at their first refusal).
    virtual bool countTokenRefusal(const std::string& clientAddress) = 0;
    // Whether the server's stop has begun (what pages get is then bounded).
    virtual bool stopping() const = 0;
    // A message too large for any page's queue is refused by every page it was meant for:
    // true for the first of them, which logs it once for all.
    virtual bool firstToRefuse(const MessageText& message) = 0;
};

}  // namespace orlix::bridge

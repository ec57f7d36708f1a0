#pragma once

// The server's own routes, under its base path like everything it serves:
//   GET /healthz      200 "ok" while serving, 503 "stopping" once the stop has begun (the
//                     listener is still open while the host ends its operations, so a proxy's
//                     health check sees it); no token, and nothing else told.
//   GET /api/status   JSON: versions, start time, uptime, pages, sessions, operations, address,
//                     the view grants in use (id, label, pages).
//   GET /metrics      the counters and gauges in the Prometheus text format.
// The last two need `Authorization: Bearer TOKEN` (compared in constant time); without it the
// answer is 401 with `WWW-Authenticate: Bearer`. A wrong token is a token refusal like a wrong
// handshake's: counted in its client address's budget and logged through the refusal log, so
// these routes guess no faster than the handshake; past the budget the answer is 429 and the
// connection closes, and the address's tokens are compared at the pace of its guesses
// (GuessPacer: the answer, right or wrong, waits for the address's turn, or the connection
// closes unanswered). A request with no token guesses nothing and is not counted, and neither is
// one with a view grant's token (live, expired or revoked), which is answered 403: these routes
// are for the dashboard's owner. Every answer
// is `Cache-Control: no-store`.
//
// Owned by the ServerContext, which hands it what it reads (Reads); the io_context thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

#include "bridge/BridgeMetrics.hpp"
#include "bridge/BridgeSettings.hpp"
#include "bridge/StopState.hpp"
#include "bridge/transport/ClientAddress.hpp"
#include "bridge/transport/Connection.hpp"

namespace orlix::bridge {

class AddressRefusals;
class GrantCheck;
class GuessPacer;
class RefusalLog;
class RequestTracker;

class MonitoringRoutes {
  public:
    using Request = ConnectionOwner::Request;
    using Response = ConnectionOwner::Response;

    // A view grant that pages use, as the status lists it.
    struct GrantInUse {
        std::string id;
        std::string label;
        std::size_t pages = 0;
    };

    // What the routes read and count; the server that owns them outlives them.
    struct Reads {
        const BayeuxServerOptions& options;
        const std::string& authority;  // the bound "ADDRESS:PORT"
        const TrustedProxies& trustedProxies;
        AddressRefusals& addressRefusals;
        std::shared_ptr<GuessPacer> guessPacer;
        std::shared_ptr<RefusalLog> refusals;
        std::shared_ptr<BridgeMetrics> metrics;
        std::shared_ptr<const RequestTracker> tracker;
        std::shared_ptr<const StopMark> stop;
        // The gauges as they are at a scrape.
        std::function<BridgeMetrics::Gauges()> gauges;
        // A view grant's token is refused (403) without counting; null: no view grants.
        std::shared_ptr<const GrantCheck> grants;
        std::function<std::vector<GrantInUse>()> grantsInUse;
    };

    explicit MonitoringRoutes(Reads reads);

    // Whether `target` (below the base path) is one of the routes: then `responder` gets the
    // answer to `request` from `peer` ("ADDRESS:PORT" `remote` for the log), now or at its
    // token's turn.
    bool answer(std::string_view target, const Request& request,
                const boost::asio::ip::address& peer, std::string_view remote,
                const std::shared_ptr<RouteResponder>& responder);

  private:
    enum class Access { Granted, NoToken, WrongToken, PastBudget, Repeated, ViewOnly };

    // The bearer token the request presents; nullopt with the reason it presents none.
    static std::optional<std::string_view> bearerOf(const Request& request, Access& none);
    // Compares `token` and counts a wrong one for `client`.
    Access checkToken(std::string_view token, const std::string& client, std::string_view remote,
                      std::string_view path);
    // The route's answer once its access is decided.
    Response answerFor(std::string_view path, const Request& request, Access access) const;
    Response refusal(const Request& request, Access access) const;
    std::string statusJson() const;
    nlohmann::json grantsJson() const;

    const Reads reads_;
    const std::chrono::system_clock::time_point startedAt_ = std::chrono::system_clock::now();
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace orlix::bridge

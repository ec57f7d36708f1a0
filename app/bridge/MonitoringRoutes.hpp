#pragma once

// The server's own routes, under its base path like everything it serves:
//   GET /healthz      200 "ok" while serving, 503 "stopping" once the stop has begun (the
//                     listener is still open while the host ends its operations, so a proxy's
//                     health check sees it); no token, and nothing else told.
//   GET /api/status   JSON: versions, start time, uptime, pages, sessions, operations, address.
//   GET /metrics      the counters and gauges in the Prometheus text format.
// The last two need `Authorization: Bearer TOKEN` (compared in constant time); without it the
// answer is 401 with `WWW-Authenticate: Bearer`. A wrong token is a token refusal like a wrong
// handshake's: counted in its client address's budget and logged through the refusal log, so
// these routes guess no faster than the handshake; past the budget the answer is 429 and the
// connection closes. A request with no token guesses nothing and is not counted. Every answer
// is `Cache-Control: no-store`.
//
// Owned by the ServerContext, whose state it reads; the io_context thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "bridge/transport/Connection.hpp"

namespace orlix::bridge {

struct ServerContext;

class MonitoringRoutes {
  public:
    using Request = ConnectionOwner::Request;
    using Response = ConnectionOwner::Response;

    explicit MonitoringRoutes(ServerContext& context);

    // The answer to `request` when `target` (below the base path) is one of the routes, from
    // `peer` ("ADDRESS:PORT" `remote` for the log); nullopt otherwise.
    std::optional<Response> answer(std::string_view target, const Request& request,
                                   const boost::asio::ip::address& peer, std::string_view remote);

  private:
    enum class Access { Granted, NoToken, WrongToken, PastBudget, Repeated };

    Access checkBearer(const Request& request, const boost::asio::ip::address& peer,
                       std::string_view remote, std::string_view path);
    Response refusal(const Request& request, Access access) const;
    std::string statusJson() const;

    ServerContext& context_;
    const std::chrono::system_clock::time_point startedAt_ = std::chrono::system_clock::now();
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace orlix::bridge

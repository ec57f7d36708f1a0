#pragma once

// What the transport's connections are to the server that owns them, and the narrow interface
// through which they report to it. A connection never reaches for its owner otherwise.
// The io_context thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bridge/transport/ClientAddress.hpp"
#include "bridge/transport/Streams.hpp"

namespace orlix::bridge {

class AccessPolicy;
class PollResponder;
struct AccessRefusal;
class BasePath;
class StaticFiles;

// One open TCP connection, HTTP or WebSocket.
class Connection {
  public:
    virtual ~Connection() = default;
    // Closes the connection at once.
    virtual void abort() = 0;
    // The server is stopping: finish what is being sent, then close ("going away").
    virtual void goAway() { abort(); }
    // The stop's grace is over: a connection that has a close frame writes it now (behind
    // the frame in flight, if any) and closes; any other closes at once.
    virtual void graceOver() { abort(); }
};

// A request for one of the server's own routes, as the route sees it: answered now, or once
// its token's turn comes (GuessPacer), or closed without an answer.
class RouteResponder {
  public:
    virtual ~RouteResponder() = default;
    virtual void answerRoute(
        boost::beast::http::response<boost::beast::http::string_body> response) = 0;
    virtual void closeUnanswered() = 0;
    // Whether the connection is still there to be answered.
    virtual bool stillOpen() const = 0;
};

class ConnectionOwner {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    virtual ~ConnectionOwner() = default;
    virtual void connectionOpened(const std::shared_ptr<Connection>& connection) = 0;
    // The connection has closed for good.
    virtual void connectionClosed(const Connection* connection) = 0;
    // A request arrived on `connection` from `peer`, before it is answered (behind a trusted
    // proxy it names the client the connection now speaks for).
    virtual void requestRead(const Connection& connection, const boost::asio::ip::address& peer,
                             const Request& request) = 0;
    // An upgrade at the Bayeux path, checked by the HTTP connection: its stream becomes a
    // page's WebSocket. `earlyBytes`: what the page sent behind its request.
    virtual void upgradeToPage(PlainStream stream, std::string earlyBytes, Request request) = 0;
    virtual void upgradeToPage(TlsStream stream, std::string earlyBytes, Request request) = 0;
    // A long-polling request at the Bayeux path (its Host, Origin and content type checked):
    // its body is the frame; `responder` (from `peer`, "ADDRESS:PORT" for the log, at `address`)
    // is answered by the page's link.
    virtual void pollArrived(const std::shared_ptr<PollResponder>& responder, std::string peer,
                             const boost::asio::ip::address& address, Request request) = 0;
    // A long-polling request on `connection` (from `peer`) was answered and the connection
    // stays open for the next one.
    virtual void pollAnswered(const std::shared_ptr<Connection>& connection,
                              const boost::asio::ip::address& peer) = 0;
    // The bound of a long-polling request's body.
    virtual std::size_t maxPollBytes() const = 0;
    // Whether one more page's socket would be one too many (every page the server may hold
    // could have its socket already).
    virtual bool pageSocketsFull() const = 0;
    virtual std::size_t maxPages() const = 0;
    // Which Host and Origin a request may carry.
    virtual const AccessPolicy& access() const = 0;
    // The reverse proxies whose forwarded fields count (ClientAddress.hpp).
    virtual const TrustedProxies& trustedProxies() const = 0;
    // A request refused by access(), from `peer` ("ADDRESS:PORT"), for the log.
    virtual void accessRefused(const AccessRefusal& refusal, std::string_view peer) = 0;
    // Any other refusal of `kind` ("TLS handshake", "plain HTTP"), described by `line`: the
    // refusal log summarises bursts.
    virtual void refused(std::string_view kind, std::string_view line) = 0;
    virtual const StaticFiles& files() const = 0;
    // The path prefix everything is served under ("/": none).
    virtual const BasePath& basePath() const = 0;
    // Whether `target` (below the base path) is one of the server's own routes (health,
    // status, metrics): then `responder` gets the answer to `request` from `peer` (`remote`:
    // "ADDRESS:PORT", for the log), now or later. Its keep-alive says whether the connection
    // goes on.
    virtual bool answerRoute(std::string_view target, const Request& request,
                             const boost::asio::ip::address& peer, std::string_view remote,
                             const std::shared_ptr<RouteResponder>& responder) = 0;
};

}  // namespace orlix::bridge

#pragma once

// Serves the host's message bus to browsers: the Bayeux 1.0 protocol at "/cometd"
// (connection types "websocket" and "long-polling"), the static files of a front-end folder
// at "/", and the monitoring routes. Its options and channel names are in BridgeSettings.hpp.
//
// Who calls it: the host program's serve command; the bridge's tests.
//
// Channels: a Bayeux channel is the bus channel of the same name. The server is one bus
// client; a browser's publication goes to the bus only (the bus never hands a client its own
// publications, so browsers do not see each other's publications). An event reaches every
// page subscribed to its channel; a reply on kReplyChannel reaches the page whose request
// carried its "messageId", and every subscribed page only when the server cannot tell (an id
// it never saw, an id two pages used at once, a reply without one). Host-side bus
// subscribers see every publication.
//
// Pages: a page is a Bayeux client, not a socket. Its session outlives its socket for
// maxInterval; a page that reconnects with its clientId in time keeps its subscriptions and
// gets what was queued meanwhile, and with the acknowledgement extension ("ext":
// {"ack": true} in its handshake) every message in order, none twice. A session is made only
// by a handshake with the token; from then on its clientId (128 random bits) is what makes a
// message the page's, so it is kept secret: a /meta/connect (or a long-polling request) naming
// it takes the session up whenever no socket holds it (a reconnect after a drop, a change of
// transport), without the token. A session that a live socket holds is not taken from it,
// token or not: such a connect is answered "402::Unknown client" and the session and its socket
// are left as they are. The log names a client by a digest of its clientId, never the id, and
// neither the status nor the metrics show one.
//
// Security: the server binds 127.0.0.1 unless told another address. Any web page can open a
// WebSocket to loopback, so a Bayeux handshake must carry the server's token in "ext.token";
// a request whose Host is not one of this server's names (DNS rebinding) or whose Origin is
// not the address it was sent to is refused with 403 and a page saying which option allows it
// (transport/AccessPolicy.hpp has the rules). Browsers may publish only on kPublishChannel and
// subscribe only under kChannelPrefix. Refused tokens are slowed down and bounded per
// connection and per client address (the options below), and logged as a summary per
// interval. A reply too large to be sent to a page at all (over maxQueuedBytes) is replaced
// by an error reply with its "messageId", and the page's session goes on. Without TLS, a server
// bound to another address than loopback sends the token in the clear: the program warns of it.
// Connections that are not pages yet (no token needed) are bounded in all and per client
// address, with short deadlines, and start() fits the bounds to the process's descriptors, so
// that past them a connection is answered or closed, never left waiting for an accept that fails.
//
// Monitoring: GET /healthz (no token), /api/status and /metrics (Authorization: Bearer TOKEN),
// under the base path; MonitoringRoutes.hpp has the rules.
//
// Handshake: a successful reply carries "ext": {"dashboard": {"session", "instance"}}: the
// dashboard session of the latest announceDashboardSession() and this server start's instance
// id, so that a page needs only the token and can tell a restarted host from a network blip.
// When the handshake's ext names a session ("session"), the reply's ext.dashboard also says
// whether it is open ("sessionOpen": one announced in this start), so that a page whose address
// outlived a restart falls back to the printed link's session.
//
// Threads: the server runs one io_context thread of its own; every connection, timer and
// Bayeux session lives on it, so they need no locks. Bus handlers only post to it. start(),
// stop() and the observers may be called from any thread other than the server's own; stop()
// and the destructor must not race with start().
//
// Lifecycle: the host (its message bus) must be running from start() until stop(). A server
// starts once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/BridgeSettings.hpp"

namespace orlix::bridge {

class GrantCheck;

class BayeuxServer {
  public:
    // The same names as BridgeSettings.hpp's, for the server's users.
    static constexpr const char* kChannelPrefix = bridge::kChannelPrefix;
    static constexpr const char* kPublishChannel = bridge::kPublishChannel;
    static constexpr const char* kReplyChannel = bridge::kReplyChannel;
    static constexpr const char* kBayeuxPath = bridge::kBayeuxPath;

    // `grants`: the view grants a page's token may be besides the full token (none: only the
    // full token opens a page).
    explicit BayeuxServer(BayeuxServerOptions options,
                          std::shared_ptr<GrantCheck> grants = nullptr);
    // Stops the server if it still runs.
    ~BayeuxServer();
    BayeuxServer(const BayeuxServer&) = delete;
    BayeuxServer& operator=(const BayeuxServer&) = delete;

    // Binds the address (moving on past busy ports as the options allow), connects to the bus
    // and starts the server's thread. Returns the bound port. Throws std::invalid_argument for
    // bad options, std::system_error ("cannot listen on ADDRESS:PORT") when the port cannot be
    // bound, std::runtime_error when the bus is not available, std::logic_error when called
    // twice.
    std::uint16_t start();
    // Closes the listener and drops the bus subscriptions and every page's session; lets
    // what is queued go out (each page's own replies and operation results first) until
    // stopGrace after the call, then closes every page's socket with 1001 ("going away"),
    // tears down what is still open stopCloseBound later, and joins the server's thread.
    // Returns within about both bounds, even when the server's thread is behind. Idempotent;
    // implies markStopping().
    void stop();
    // The stop has begun: GET /healthz answers 503 from now on, while the listener is still
    // open (the host ends its operations before stop()). Any thread, any time.
    void markStopping();

    // A dashboard session the host opened. The latest is the one a page should use when its
    // address names none, or one that is not open: sent in every handshake reply's
    // ext.dashboard.session. Every one announced (the latest DashboardSessions::kKept) counts as
    // open for ext.dashboard.sessionOpen. Any thread, before or after start().
    void announceDashboardSession(std::string session);

    // The view grants may have changed (one revoked, one expired): the pages of a grant that is
    // no longer valid are told and ended. Any thread; nothing before start() or after stop().
    void grantsChanged();

    std::uint16_t port() const;
    // This start's instance id (the option's, or the one the server made).
    const std::string& instanceId() const;
    // Open TCP connections (HTTP and WebSocket).
    std::size_t connectionCount() const;
    // Accepts that failed (descriptors or memory ran out) since start; the server waits
    // before each retry, from 50 ms doubling up to 1 s.
    std::size_t failedAccepts() const;
    // Pages' Bayeux sessions, attached to a socket or waiting for their page to come back.
    std::size_t clientCount() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlix::bridge

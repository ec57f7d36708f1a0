#pragma once

// Serves the host's message bus to browsers: the Bayeux 1.0 protocol over WebSocket at
// "/cometd" (connection type "websocket" only), and the static files of a front-end folder
// at "/".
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orlix::bridge {

struct BayeuxServerOptions {
    // The secret a handshake must present in ext.token. Must not be empty.
    std::string token;
    // The front-end folder served at "/"; empty serves no files (every request is 404).
    std::filesystem::path staticRoot;
    // The address to listen on, IPv4 or IPv6 ("0.0.0.0" and "::" listen on every address of
    // the machine, "::" for IPv4 too).
    std::string address = "127.0.0.1";
    // 0 picks a free port.
    std::uint16_t port = 0;
    // The path prefix the page, its files and the Bayeux endpoint are served under, for a
    // reverse proxy that passes its sub-path on: "/tools/dash/" serves the page at
    // /tools/dash/ and Bayeux at /tools/dash/cometd, redirects /tools/dash there, and serves
    // nothing else. "/": no prefix. Segments of letters, digits and "-._~" only.
    std::string basePath = "/";
    // HTTPS and WSS instead of HTTP and WS: a certificate chain and its private key, PEM files
    // (both or neither). One that cannot be used makes start() throw TlsConfigurationError.
    std::filesystem::path tlsCertificate;
    std::filesystem::path tlsKey;
    // A busy port moves on to the next one, at most this many times (each logged); past them,
    // or with 0, start() fails with std::errc::address_in_use.
    std::size_t portRetries = 0;
    // Host names the server answers to besides its own: "NAME", "NAME:PORT", or "*" for any
    // (which lets a DNS-rebinding site through). Origins whose pages may use the server
    // besides its own: "scheme://name[:port]".
    std::vector<std::string> allowedHosts;
    std::vector<std::string> allowedOrigins;
    // Refused requests are logged one line each, but a burst costs one summary line per
    // interval after its first.
    std::chrono::milliseconds refusalLogInterval{10000};
    // How long the server holds a /meta/connect before answering it (advice.timeout).
    std::chrono::milliseconds connectTimeout{30000};
    // A page's Bayeux session ends this long after the later of its last /meta/connect reply
    // written and its socket dropping, unless a connect is being held (advice.maxInterval).
    // A socket without a session is closed after as long.
    std::chrono::milliseconds maxInterval{10000};
    // Long-polling: connects one client address may have held at once (a browser's tabs share
    // its few connections to the server). A further one is answered at once with the advice
    // to poll every multipleClientsInterval ("multiple-clients"); 0: every connect polls.
    std::size_t maxHeldConnectsPerAddress = 4;
    std::chrono::milliseconds multipleClientsInterval{1000};
    // What waits to be sent to one page, in bytes: past it the page's session ends (a slow
    // page holds back neither the bus nor the others); above half of it the server stops
    // reading from the page until it drains.
    std::size_t maxQueuedBytes = 8 * 1024 * 1024;
    // A larger incoming frame closes the WebSocket with code 1009.
    std::size_t maxFrameBytes = 1024 * 1024;
    // A frame with more messages is refused with one Bayeux error; the connection stays.
    std::size_t maxMessagesPerFrame = 10000;
    // A message whose data nests deeper is refused with a Bayeux error.
    std::size_t maxNesting = 512;
    // Pages (Bayeux sessions, with a socket or waiting for their page to come back); a
    // handshake past it is refused with "503::Too many pages". start() lowers it, and
    // maxPendingConnections, to what the process's descriptors allow, and logs so.
    std::size_t maxPages = 10000;
    // Connections that are not pages yet (in the TLS handshake or in HTTP, or upgraded without
    // a successful handshake or resume yet), in all and from one client address: a newcomer
    // past either bound makes the oldest of the address that holds the most close.
    std::size_t maxPendingConnections = 512;
    std::size_t maxPendingPerAddress = 64;
    // Reverse proxies (IPv4 or IPv6 addresses) whose connections speak for the client the
    // last entry of their X-Forwarded-For names; until a request is read, the per-address
    // bound does not apply to them.
    std::vector<std::string> trustedProxies;
    // Channel subscriptions of one page.
    std::size_t maxSubscriptionsPerPage = 64;
    // Requests of one page whose replies have not come yet: while a page has this many that
    // may still be answered soon (made within requestPatience, and not matched by a reply that
    // named no page), the server reads no further messages from it. Each is remembered for
    // its reply's routing for requestLifetime; a page past the bound forgets its oldest.
    std::size_t maxRequestsInFlight = 256;
    std::chrono::milliseconds requestLifetime{120000};
    std::chrono::milliseconds requestPatience{5000};
    // Operations (requests with "REST": false) of one page whose "operationResult" has not
    // come yet; a further one is refused with "429::Too many operations in flight".
    std::size_t maxOperationsInFlight = 32;
    // Handshakes refused for a missing or wrong token (and resumes with a wrong one), per
    // connection: the first is answered at once, each later one after a wait that starts at
    // tokenRefusalDelay and doubles, reading nothing meanwhile; the connection closes (1008)
    // at its maxTokenRefusalsPerConnection-th.
    std::size_t maxTokenRefusalsPerConnection = 4;
    std::chrono::milliseconds tokenRefusalDelay{500};
    // Per client address: past tokenRefusalsPerAddress refusals in one tokenRefusalInterval,
    // a connection from it closes at its first refusal. At most maxRefusingAddresses
    // addresses are tracked; a new one past them counts as past its budget.
    std::size_t tokenRefusalsPerAddress = 16;
    std::chrono::milliseconds tokenRefusalInterval{60000};
    std::size_t maxRefusingAddresses = 4096;
    // Per client address past its refusal budget: tokens (of handshakes, long-polling requests
    // and the monitoring routes' bearer) compared at most once per guessInterval, right and
    // wrong alike; guessesWaitingPerAddress more wait for their turn, reading nothing, and a
    // further one is closed unanswered.
    std::chrono::milliseconds guessInterval{1000};
    std::size_t guessesWaitingPerAddress = 4;
    // How long stop() lets queued messages go out (each page's own first), counted from its
    // call, before every page's socket still open gets its close frame (1001).
    std::chrono::milliseconds stopGrace{2000};
    // After the grace, how long a socket has to finish the frame it is writing, write its close
    // frame and see the page's answer; then every connection still open is torn down.
    std::chrono::milliseconds stopCloseBound{1000};
    // The server's name on the bus.
    std::string busClientName = "WebSocketBridge";
    // Tells a page which start of the server it talks to (handshake reply's
    // ext.dashboard.instance); empty: the server makes a random one.
    std::string instanceId;
    // What GET /api/status names as the versions: the program's and the module's, one a line.
    std::string version;
};

class BayeuxServer {
  public:
    static constexpr const char* kChannelPrefix = "/DashboardUiService/";
    static constexpr const char* kPublishChannel = "/DashboardUiService/FrontEndEvent";
    // Replies on it go to the page that asked.
    static constexpr const char* kReplyChannel = "/DashboardUiService/FrontEndResponse";
    static constexpr const char* kBayeuxPath = "/cometd";

    explicit BayeuxServer(BayeuxServerOptions options);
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

#pragma once

// What every layer of the bridge may know of the server: the Bayeux endpoint's path, the bus
// channels pages may use, and the server's options (the bounds, intervals and names a start
// fixes). Plain values, no behaviour; set once before start() and read-only after, so any
// thread may read them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orlix::bridge {

// Pages may subscribe to channels under it only.
inline constexpr const char* kChannelPrefix = "/DashboardUiService/";
// The one channel pages may publish on.
inline constexpr const char* kPublishChannel = "/DashboardUiService/FrontEndEvent";
// Replies on it go to the page that asked.
inline constexpr const char* kReplyChannel = "/DashboardUiService/FrontEndResponse";
// Where the server speaks Bayeux, below its base path.
inline constexpr const char* kBayeuxPath = "/cometd";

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

}  // namespace orlix::bridge

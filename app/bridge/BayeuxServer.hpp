#pragma once

// Serves the host's message bus to browsers: the Bayeux 1.0 protocol over WebSocket at
// "/cometd" (connection type "websocket" only), and the static files of a front-end folder
// at "/".
//
// Who calls it: the host program's serve command; the bridge's tests.
//
// Channels: a Bayeux channel is the bus channel of the same name. The server is one bus
// client; a browser's publication goes to the bus only (the bus never hands a client its own
// publications, so browsers do not see each other's publications), and every bus publication
// on a channel reaches every browser subscribed to it.
//
// Security: the server binds 127.0.0.1 only. Any web page can open a WebSocket to loopback,
// so a Bayeux handshake must carry the server's token in "ext.token"; a request whose Host is
// not this server (DNS rebinding) or an upgrade whose Origin is another site is refused with
// 403. Browsers may publish only on kPublishChannel and subscribe only under kChannelPrefix.
//
// Handshake: a successful reply carries "ext": {"dashboard": {"session", "instance"}}: the
// dashboard session of the latest setDashboardSession() and this server start's instance id,
// so that a page needs only the token and can tell a restarted host from a network blip.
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

namespace orlix::bridge {

struct BayeuxServerOptions {
    // The secret a handshake must present in ext.token. Must not be empty.
    std::string token;
    // The front-end folder served at "/"; empty serves no files (every request is 404).
    std::filesystem::path staticRoot;
    // 0 picks a free port.
    std::uint16_t port = 0;
    // How long the server holds a /meta/connect before answering it (advice.timeout).
    std::chrono::milliseconds connectTimeout{30000};
    // How long a connection may go without a pending /meta/connect (after it opened, after a
    // handshake, or after a connect was answered) before it is dropped (advice.maxInterval).
    std::chrono::milliseconds maxInterval{10000};
    // A connection whose unsent messages exceed either bound is disconnected, so that a slow
    // browser holds back neither the bus nor the others.
    std::size_t maxQueuedMessages = 1024;
    std::size_t maxQueuedBytes = 16 * 1024 * 1024;
    // A larger incoming frame closes the WebSocket with code 1009.
    std::size_t maxFrameBytes = 1024 * 1024;
    // The server's name on the bus.
    std::string busClientName = "WebSocketBridge";
    // Tells a page which start of the server it talks to (handshake reply's
    // ext.dashboard.instance); empty: the server makes a random one.
    std::string instanceId;
};

class BayeuxServer {
  public:
    static constexpr const char* kChannelPrefix = "/DashboardUiService/";
    static constexpr const char* kPublishChannel = "/DashboardUiService/FrontEndEvent";
    static constexpr const char* kBayeuxPath = "/cometd";

    explicit BayeuxServer(BayeuxServerOptions options);
    // Stops the server if it still runs.
    ~BayeuxServer();
    BayeuxServer(const BayeuxServer&) = delete;
    BayeuxServer& operator=(const BayeuxServer&) = delete;

    // Connects to the bus, binds 127.0.0.1 and starts the server's thread. Returns the bound
    // port. Throws std::invalid_argument for bad options, std::runtime_error when the bus is
    // not available, std::system_error when the port cannot be bound, std::logic_error when
    // called twice.
    std::uint16_t start();
    // Closes the listener and every connection, drops the bus subscriptions and joins the
    // server's thread. Idempotent.
    void stop();

    // The dashboard session a page should use when its address names none; sent in every
    // handshake reply's ext.dashboard.session. Any thread, before or after start().
    void setDashboardSession(std::string session);

    std::uint16_t port() const;
    // This start's instance id (the option's, or the one the server made).
    const std::string& instanceId() const;
    // Open TCP connections (HTTP and WebSocket).
    std::size_t connectionCount() const;
    // Accepts that failed (descriptors or memory ran out) since start; the server waits
    // before each retry, from 50 ms doubling up to 1 s.
    std::size_t failedAccepts() const;
    // Bayeux clients that have completed a handshake and are still connected.
    std::size_t clientCount() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlix::bridge

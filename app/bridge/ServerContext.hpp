#pragma once

// What every connection of one BayeuxServer shares: the options, the bound port, the bus
// bridge, the static files and the list of open connections (so that stop() can close them).
// Lives on the server's io_context thread; only the counters are read from other threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "bridge/BayeuxServer.hpp"
#include "bridge/BusBridge.hpp"
#include "bridge/StaticFiles.hpp"

namespace orlix::bridge {

// The dashboard session named in handshake replies; set from any thread, read at handshakes.
class DashboardSessionName {
  public:
    void set(std::string session) {
        std::lock_guard lock(mutex_);
        session_ = std::move(session);
    }
    std::string get() const {
        std::lock_guard lock(mutex_);
        return session_;
    }

  private:
    mutable std::mutex mutex_;
    std::string session_;
};

// One open TCP connection, HTTP or WebSocket.
class Connection {
  public:
    virtual ~Connection() = default;
    // Closes the connection at once (the server is stopping).
    virtual void abort() = 0;
};

struct ServerContext {
    ServerContext(BayeuxServerOptions serverOptions, std::shared_ptr<BusBridge> busBridge,
                  std::shared_ptr<const DashboardSessionName> sessionName)
        : options(std::move(serverOptions))
        , bridge(std::move(busBridge))
        , files(options.staticRoot)
        , dashboardSession(std::move(sessionName)) {}

    void add(const std::shared_ptr<Connection>& connection);
    void remove(const Connection* connection);
    // Aborts every open connection.
    void abortAll();

    const BayeuxServerOptions options;
    std::uint16_t port = 0;
    const std::shared_ptr<BusBridge> bridge;
    const StaticFiles files;
    const std::shared_ptr<const DashboardSessionName> dashboardSession;
    bool stopping = false;

    std::atomic<std::size_t> connectionCount{0};
    std::atomic<std::size_t> clientCount{0};

  private:
    std::map<const Connection*, std::weak_ptr<Connection>> connections_;
};

}  // namespace orlix::bridge

#include "bridge/ServerContext.hpp"

#include <vector>

#include "bridge/BridgeLog.hpp"
#include "bridge/bayeux/PageConnection.hpp"
#include "bridge/bayeux/PageSession.hpp"
#include "bridge/transport/CheckedStream.hpp"
#include "bridge/transport/ConnectionEnds.hpp"
#include "bridge/transport/IoThread.hpp"
#include "bridge/transport/PageSocket.hpp"

namespace orlix::bridge {

ServerContext::ServerContext(boost::asio::io_context& serverIo, BayeuxServerOptions serverOptions,
                             AccessPolicy policy, std::shared_ptr<BusBridge> busBridge,
                             std::shared_ptr<RequestGate> requestGate,
                             std::shared_ptr<const DashboardSessionName> sessionName)
    : io(serverIo)
    , options(std::move(serverOptions))
    , accessPolicy(std::move(policy))
    , refusals(std::make_shared<RefusalLog>(serverIo.get_executor(), options.refusalLogInterval,
                                            [](std::string_view line) { logBridgeWarning(line); }))
    , bridge(std::move(busBridge))
    , requests(std::move(requestGate))
    , staticFiles(options.staticRoot)
    , base(BasePath::parse(options.basePath).value_or(BasePath()))
    , dashboardSession(std::move(sessionName))
    , adviceText(R"({"reconnect":"retry","interval":0,"timeout":)" +
                 std::to_string(options.connectTimeout.count()) + R"(,"maxInterval":)" +
                 std::to_string(options.maxInterval.count()) + "}") {}

void ServerContext::connectionOpened(const std::shared_ptr<Connection>& connection) {
    assertOnIoThread(io);
    if (connections_.emplace(connection.get(), connection).second) {
        connectionCount = connections_.size();
    }
}

void ServerContext::connectionClosed(const Connection* connection) {
    assertOnIoThread(io);
    connections_.erase(connection);
    connectionCount = connections_.size();
    if (connections_.empty() && whenClosed_) {
        std::exchange(whenClosed_, nullptr)();
    }
}

void ServerContext::abortAll() {
    assertOnIoThread(io);
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [key, weak] : connections_) {
        if (auto connection = weak.lock()) {
            open.push_back(std::move(connection));
        }
    }
    whenClosed_ = nullptr;
    for (const auto& connection : open) {
        connection->abort();
    }
    connections_.clear();
    connectionCount = 0;
}

std::vector<std::shared_ptr<Connection>> ServerContext::openConnections() const {
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [key, weak] : connections_) {
        if (auto connection = weak.lock()) {
            open.push_back(std::move(connection));
        }
    }
    return open;
}

void ServerContext::graceOverAll() {
    assertOnIoThread(io);
    for (const auto& connection : openConnections()) {
        connection->graceOver();
    }
}

void ServerContext::goAwayAll(std::function<void()> whenClosed) {
    assertOnIoThread(io);
    const auto open = openConnections();
    if (open.empty()) {
        whenClosed();
        return;
    }
    whenClosed_ = std::move(whenClosed);
    for (const auto& connection : open) {
        connection->goAway();
    }
}

void ServerContext::upgradeToPage(PlainStream stream, std::string earlyBytes, Request request) {
    startPage(std::move(stream), std::move(earlyBytes), std::move(request));
}

void ServerContext::upgradeToPage(TlsStream stream, std::string earlyBytes, Request request) {
    startPage(std::move(stream), std::move(earlyBytes), std::move(request));
}

template <class Stream>
void ServerContext::startPage(Stream stream, std::string earlyBytes, Request request) {
    assertOnIoThread(io);
    auto peer = peerOf(boost::beast::get_lowest_layer(stream).socket());
    auto connection = std::make_shared<PageConnection>(shared_from_this(), peer);
    auto pageSocket = std::make_shared<PageSocket<CheckedStream<Stream>>>(
        CheckedStream<Stream>(std::move(stream), std::move(earlyBytes)), io, shared_from_this(),
        options.maxFrameBytes, std::move(peer));
    connection->serve(pageSocket);
    pageSocket->run(std::move(request), std::move(connection));
}

void ServerContext::accessRefused(const AccessRefusal& refusal, std::string_view peer) {
    assertOnIoThread(io);
    refusals->record(refusal.field(), refusal.logLine(peer));
}

bool ServerContext::pageSocketsFull() const {
    // Every page the server may hold could have its socket already: this one can only be a
    // page too many. (A page coming back to a session without a socket still gets in while
    // connections are fewer.)
    return pageLimitReached() && connectionCount.load() > options.maxPages;
}

void ServerContext::addClient(const std::shared_ptr<PageSession>& client) {
    assertOnIoThread(io);
    clients_[client->id()] = client;
    clientCount = clients_.size();
}

void ServerContext::removeClient(const std::string& clientId) {
    assertOnIoThread(io);
    clients_.erase(clientId);
    clientCount = clients_.size();
}

std::shared_ptr<PageSession> ServerContext::findClient(const std::string& clientId) const {
    assertOnIoThread(io);
    const auto it = clients_.find(clientId);
    return it == clients_.end() ? nullptr : it->second;
}

void ServerContext::endAllClients() {
    assertOnIoThread(io);
    std::vector<std::shared_ptr<PageSession>> all;
    all.reserve(clients_.size());
    for (const auto& [id, client] : clients_) {
        all.push_back(client);
    }
    for (const auto& client : all) {
        client->endForStop();
    }
}

}  // namespace orlix::bridge

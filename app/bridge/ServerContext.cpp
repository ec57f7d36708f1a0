#include "bridge/ServerContext.hpp"

#include <vector>

namespace orlix::bridge {

void ServerContext::add(const std::shared_ptr<Connection>& connection) {
    if (connections_.emplace(connection.get(), connection).second) {
        connectionCount = connections_.size();
    }
}

void ServerContext::remove(const Connection* connection) {
    connections_.erase(connection);
    connectionCount = connections_.size();
}

void ServerContext::abortAll() {
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& [key, weak] : connections_) {
        if (auto connection = weak.lock()) {
            open.push_back(std::move(connection));
        }
    }
    for (const auto& connection : open) {
        connection->abort();
    }
    connections_.clear();
    connectionCount = 0;
}

}  // namespace orlix::bridge

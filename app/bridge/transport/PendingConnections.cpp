/*
 * Two indexes are kept in step: one finds an entry by connection, the other holds each address's
 * connections in admission order. A newcomer is placed by choosing whom to drop, taking that one
 * out, then inserting the newcomer. Both indexes change only in insert and take, so a connection
 * stands in both or in neither.
 */
#include "bridge/transport/PendingConnections.hpp"

namespace orlix::bridge {

PendingConnections::Dropped PendingConnections::admit(const std::shared_ptr<Connection>& connection,
                                                      std::string address, AddressBound bound) {
    // A connection admitted again must not count twice or be chosen to make room for itself.
    leave(connection.get());
    auto dropped = take(choiceToDrop(address, bound));
    insert(connection, std::move(address));
    return dropped;
}

PendingConnections::Dropped PendingConnections::readdress(const Connection* connection,
                                                          std::string address, AddressBound bound) {
    const auto it = entries_.find(connection);
    if (it == entries_.end() || it->second.address == address) {
        return {};
    }
    // Taken out before the choice, its old place is already free: with a total of 10 and 10
    // pending, 9 remain and the total forces nobody out.
    auto moving = take(connection).connection;
    if (!moving) {
        return {};
    }
    auto dropped = take(choiceToDrop(address, bound));
    insert(moving, std::move(address));
    return dropped;
}

void PendingConnections::leave(const Connection* connection) {
    take(connection);
}

std::size_t PendingConnections::countFrom(const std::string& address) const {
    const auto queue = byAddress_.find(address);
    return queue == byAddress_.end() ? 0 : queue->second.size();
}

const Connection* PendingConnections::choiceToDrop(const std::string& address,
                                                   AddressBound bound) const {
    const auto own = byAddress_.find(address);
    if (bound == AddressBound::Applies && own != byAddress_.end() &&
        own->second.size() >= limits_.perAddress) {
        return own->second.begin()->second;
    }
    if (entries_.size() >= limits_.total) {
        return oldestOfTheLargestAddress();
    }
    return nullptr;
}

const Connection* PendingConnections::oldestOfTheLargestAddress() const {
    const AddressQueue* largest = nullptr;
    for (const auto& [address, queue] : byAddress_) {
        // Orders are unique, so map iteration order cannot sway a tie: with queues {4, 9} and {2,
        // 7}, the second wins and 2 goes.
        if (!largest || queue.size() > largest->size() ||
            (queue.size() == largest->size() && queue.begin()->first < largest->begin()->first)) {
            largest = &queue;
        }
    }
    return largest ? largest->begin()->second : nullptr;
}

void PendingConnections::insert(const std::shared_ptr<Connection>& connection,
                                std::string address) {
    const auto order = nextOrder_++;
    // The address is copied as a key here before the next line moves it.
    byAddress_[address].emplace(order, connection.get());
    entries_[connection.get()] = Entry{connection, std::move(address), order};
}

PendingConnections::Dropped PendingConnections::take(const Connection* connection) {
    const auto it = entries_.find(connection);
    if (it == entries_.end()) {
        return {};
    }
    Dropped taken{it->second.connection.lock(), std::move(it->second.address)};
    const auto queue = byAddress_.find(taken.address);
    queue->second.erase(it->second.order);
    // No empty queue may stay, since the choice functions read begin() unchecked.
    if (queue->second.empty()) {
        byAddress_.erase(queue);
    }
    entries_.erase(it);
    return taken;
}

}  // namespace orlix::bridge

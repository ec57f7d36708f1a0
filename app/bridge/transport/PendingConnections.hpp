#pragma once

// The connections that are not pages yet: in their TLS handshake, in HTTP (a request being
// read or answered, or a kept-alive connection between requests), or upgraded but not yet
// joined to a page's session by a successful handshake or resume. A long-polling request that
// its page's link holds takes its connection out until it is answered (ServerContext). Anyone can
// open these without the token, so they are bounded in total and per client address; a page's own
// bound (maxPages) covers the rest.
//
// When a bound is full, a newcomer still gets in: the oldest pending connection of its own
// address makes room when that address holds its most, else the oldest of the address that
// holds the most in total (the one whose oldest is older, between equals). So a flood from one
// address pushes out only its own connections, and a page that is quick to join, being the
// youngest of its address, outlives the slow clients beside it.
//
// The pool decides and hands back the connection to drop; its owner (ServerContext) ends it,
// so that no connection is called while the pool changes. The io_context thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "bridge/transport/Connection.hpp"

namespace orlix::bridge {

class PendingConnections {
  public:
    struct Limits {
        std::size_t total = 0;
        std::size_t perAddress = 0;
    };
    // Whether a connection's address counts towards its per-address bound: not while it is a
    // trusted proxy's, whose clients are known only once their requests are read.
    enum class AddressBound : std::uint8_t { Applies, Off };

    // A connection that made room, to be ended by the caller; null `connection` for none (or
    // one already gone).
    struct Dropped {
        std::shared_ptr<Connection> connection;
        std::string address;
    };

    explicit PendingConnections(Limits limits) : limits_(limits) {}

    // Takes in `connection` from `address`.
    Dropped admit(const std::shared_ptr<Connection>& connection, std::string address,
                  AddressBound bound);
    // The pending `connection` now speaks for `address`: it joins that address as its
    // newcomer (nothing happens for one not pending).
    Dropped readdress(const Connection* connection, std::string address, AddressBound bound);
    // No longer pending (joined a page's session, or closed); unknown ones are ignored.
    void leave(const Connection* connection);

    bool holds(const Connection* connection) const { return entries_.contains(connection); }
    std::size_t size() const { return entries_.size(); }
    std::size_t countFrom(const std::string& address) const;
    const Limits& limits() const { return limits_; }

  private:
    struct Entry {
        std::weak_ptr<Connection> connection;
        std::string address;
        std::uint64_t order = 0;  // admission order: the smallest is the oldest
    };
    // Oldest first.
    using AddressQueue = std::map<std::uint64_t, const Connection*>;

    // Which connection must go for a newcomer from `address`; null when there is room.
    const Connection* choiceToDrop(const std::string& address, AddressBound bound) const;
    const Connection* oldestOfTheLargestAddress() const;
    void insert(const std::shared_ptr<Connection>& connection, std::string address);
    // Removes the entry and gives back its connection, if still alive.
    Dropped take(const Connection* connection);

    const Limits limits_;
    std::unordered_map<const Connection*, Entry> entries_;
    std::unordered_map<std::string, AddressQueue> byAddress_;
    std::uint64_t nextOrder_ = 0;
};

}  // namespace orlix::bridge

#pragma once

// The pace of token guesses: once a client address is past its refusal budget
// (AddressRefusals), its tokens are compared at most once per interval, whatever the route
// (a WebSocket handshake, a long-polling request, a monitoring route's bearer token) and
// however many connections it opens. A comparison that finds the address's turn taken waits
// for the next one, in a short queue per address; a newcomer past the queue is closed by its
// caller without an answer, so a flood learns nothing faster than one verdict per interval.
// Right and wrong tokens wait alike (how long an answer takes tells nothing), so a page on the
// same address gets in after the turns queued ahead of it, and is never locked out.
//
// Bounded: an address is tracked while it has comparisons waiting or its last turn is within
// the interval, and at most `maxAddresses` are; addresses past them share one turn.
//
// Who calls it: the pages' connections and the monitoring routes, through the server's
// context. The io_context thread; one timer for all addresses.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "bridge/transport/AddressRefusals.hpp"
#include "bridge/transport/GuardedTimer.hpp"

namespace orlix::bridge {

class GuessPacer : public std::enable_shared_from_this<GuessPacer> {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        Clock::duration interval;  // between two comparisons of one address past its budget
        std::size_t waiting;       // comparisons one address may have waiting for a turn
        std::size_t maxAddresses;  // addresses tracked at once
    };
    enum class Turn { Now, Later, Refused };
    // Runs the comparison; false when its connection has gone meanwhile (the turn then goes to
    // the next one waiting).
    using Comparison = std::function<bool()>;

    GuessPacer(const boost::asio::any_io_executor& executor, AddressRefusals& refusals,
               Limits limits);

    // A token from `address` is to be compared. Now: compare it at once (the address is within
    // its budget, or its turn is free). Later: `comparison` runs at the address's next turn.
    // Refused: too many wait already; close the connection without an answer.
    Turn request(const std::string& address, Comparison comparison);
    // Addresses tracked now (for the tests of the bound).
    std::size_t tracked() const { return addresses_.size(); }

  private:
    struct Address {
        Clock::time_point lastTurn;
        std::deque<Comparison> waiting;
        bool scheduled = false;  // its next turn is in `due_`
    };

    // The entry of `address` (or the shared one, when the table is full).
    Address& entryOf(const std::string& address, Clock::time_point now);
    void schedule(const std::string& key, Address& entry);
    void armTimer();
    void turnsDue();
    // Gives the turn to the first waiting comparison whose connection is still there.
    void giveTurn(const std::string& key, Address& entry);
    void dropIdle(Clock::time_point now);

    AddressRefusals& refusals_;
    const Limits limits_;
    std::unordered_map<std::string, Address> addresses_;
    // The next turn of each address that has comparisons waiting.
    std::multimap<Clock::time_point, std::string> due_;
    GuardedTimer timer_;
};

}  // namespace orlix::bridge

#pragma once

// How many token refusals each client address has had in the current interval, so that a
// client who guesses over many connections is cut off at its first wrong guess once past a
// small budget. A legitimate page on the same address is not locked out: only a connection
// that has just presented a wrong token is closed early.
//
// Bounded: an address's count lives for one interval from its first refusal, and at most
// `maxAddresses` are tracked; a new address while the table is full counts as past its budget
// (which costs an honest client nothing, since only wrong tokens are counted).
//
// Who calls it: the pages' connections, through the server's context. The io_context thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace orlix::bridge {

class AddressRefusals {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t perInterval;  // refusals an address may have in one interval
        Clock::duration interval;
        std::size_t maxAddresses;
    };

    explicit AddressRefusals(Limits limits);

    // Counts one refusal for `address` at `now`; true while the address is within its budget.
    bool record(const std::string& address, Clock::time_point now = Clock::now());
    // Whether `address` has used up its budget: its next wrong token is past it (a new address
    // while the table is full counts as past it, as in record()).
    bool spent(const std::string& address, Clock::time_point now = Clock::now());
    // Addresses tracked now (for the tests of the bound).
    std::size_t tracked() const { return counts_.size(); }

  private:
    struct Count {
        Clock::time_point since;
        std::size_t refusals = 0;
    };

    void dropExpired(Clock::time_point now);

    const Limits limits_;
    std::unordered_map<std::string, Count> counts_;
    // The addresses in the order their intervals began, so that expiry is from the front.
    std::deque<std::string> order_;
};

}  // namespace orlix::bridge

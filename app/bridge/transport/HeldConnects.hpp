#pragma once

// How many long-polling requests that hold a /meta/connect each client address has open. A
// browser opens few HTTP/1.1 connections to one host (six), shared by all its tabs, and each
// tab on long-polling holds one of them with its connect: with every connect held, a further
// tab's requests (its page's files too) would wait until a held connect is answered. So one
// address holds at most `perAddress` connects; a connect beyond them is answered at once with
// the advice to poll ("multiple-clients", with an interval), as Bayeux servers do for several
// tabs of one browser. Tabs are told apart by nothing but their address (no cookies), so
// browsers behind one address (a proxy, a NAT) share the bound: the ones past it poll.
//
// Who calls it: the long-polling links, for their requests; the pages' sessions take the
// advice text. The io_context thread only; holds may outlive the table.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace orlix::bridge {

class HeldConnects : public std::enable_shared_from_this<HeldConnects> {
  public:
    // A connect held for one address, counted while the hold lives.
    class Hold {
      public:
        Hold() = default;
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();

      private:
        friend class HeldConnects;
        Hold(std::weak_ptr<HeldConnects> table, std::string address);
        void release() noexcept;

        std::weak_ptr<HeldConnects> table_;
        std::string address_;
    };

    // `interval`, `timeout`, `maxInterval`: the advice of a connect answered at once.
    HeldConnects(std::size_t perAddress, std::chrono::milliseconds interval,
                 std::chrono::milliseconds timeout, std::chrono::milliseconds maxInterval);

    // Whether `address` holds as many connects as it may.
    bool full(const std::string& address) const;
    // Counts a connect held for `address` while the returned hold lives.
    Hold hold(const std::string& address);
    // The connects `address` holds now.
    std::size_t heldBy(const std::string& address) const;
    // The advice of a connect answered at once because its address is full, as JSON text.
    const std::string& multipleClientsAdvice() const { return advice_; }

  private:
    void released(const std::string& address) noexcept;

    const std::size_t perAddress_;
    const std::string advice_;
    std::unordered_map<std::string, std::size_t> counts_;  // only addresses that hold some
};

}  // namespace orlix::bridge

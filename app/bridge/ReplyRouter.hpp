#pragma once

// Which page asked: the "messageId"s of the requests that pages have published and not yet
// had answered, so that a reply goes to the page that asked instead of to every page.
//
// A page's entries die with the reply that names them, with the page (forget()), and after
// `lifetime`; a page holds at most `perPage` of them, so requests that never get a reply do
// not grow the table. An id that two pages used at once cannot be told apart: its reply goes
// to every page, and every entry of that id dies with it.
//
// Runs on the server's io_context thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

namespace orlix::bridge {

class BusSubscriber;

class ReplyRouter {
  public:
    using Clock = std::chrono::steady_clock;

    ReplyRouter(std::size_t perPage, Clock::duration lifetime);

    // Notes that `page` published a request with `messageId`; false when the page already has
    // `perPage` requests waiting for their replies.
    bool remember(const BusSubscriber* page, std::uint64_t messageId);
    // The one page that waits for the reply with `messageId`, or null when there is none or
    // more than one (then the reply goes to every page). The entry the reply answers dies.
    const BusSubscriber* take(std::uint64_t messageId);
    // Drops every entry of `page`.
    void forget(const BusSubscriber* page);

    // The page's entries that have not expired.
    std::size_t inFlight(const BusSubscriber* page);

  private:
    struct Route {
        const BusSubscriber* page = nullptr;  // null: used by more than one page
        std::size_t count = 0;                // entries of this id, over all pages
    };
    struct Entry {
        std::uint64_t messageId;
        Clock::time_point expires;
    };
    struct Page {
        std::deque<Entry> entries;  // oldest first
    };

    void dropExpired(Page& entries, Clock::time_point now);
    // Removes one entry of `messageId` from the index.
    void release(std::uint64_t messageId);
    void releaseAll(std::uint64_t messageId);

    const std::size_t perPage_;
    const Clock::duration lifetime_;
    std::unordered_map<std::uint64_t, Route> routes_;
    std::unordered_map<const BusSubscriber*, Page> pages_;
};

}  // namespace orlix::bridge

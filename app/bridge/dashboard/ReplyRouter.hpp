#pragma once

// Which page asked: the "messageId"s of the requests that pages have published and not yet
// had answered, so that a reply goes to the page that asked instead of to every page.
//
// A page's entries die with the reply that names them, with the page (forget()), and after
// `lifetime`; a page holds at most `perPage` of them, so requests that never get a reply do
// not grow the table: when it is full the page's next request is refused, or replaces the
// page's oldest entry, whose reply then goes to every page. An id that two pages used at once
// cannot be told apart: its reply goes to every page, and every entry of that id dies with it.
//
// How many of its requests a page still waits for (waiting()) paces its reading. Only what
// may still be answered soon counts: entries younger than `patience`, so that a page whose
// requests nobody answers is slowed for a moment, not frozen for the entries' lifetime.
//
// A reply that carries no page's id (id 0: the host took no handler for the request) answers
// the oldest request that no handler was likely to take, of any page: the host answers such
// requests at once and in the order they were published, and a request is marked so when it
// is remembered (the caller judges it). That entry dies with the reply, which is its page's.
// Nothing else is guessed: a page gets no room for a reply that was not its own, so no burst of
// unanswerable companions lets it read past its bound; when no marked entry waits, the reply
// names no page and every entry stays.
//
// Runs on the server's io_context thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>

namespace orlix::bridge {

class PageSession;

class ReplyRouter {
  public:
    using Clock = std::chrono::steady_clock;

    enum class WhenFull {
        Refuse,         // remember() says no
        ReplaceOldest,  // the page's oldest entry gives way
    };

    struct Limits {
        std::size_t perPage;
        Clock::duration lifetime;
        Clock::duration patience;
        WhenFull whenFull;
    };

    // What a reply answered: whether any page waited for its id, the page (null when none or
    // more than one did, and the reply goes to every page) and, with a page, when its request
    // was made and the tag it was remembered with.
    struct Taken {
        bool known = false;
        const PageSession* page = nullptr;
        Clock::time_point made{};
        std::uint16_t tag = 0;
    };

    explicit ReplyRouter(Limits limits);

    // Notes that `page` published a request with `messageId`, and a tag of the caller's for
    // it; `unclaimed`: no handler is likely to take it. False only when the page's entries are
    // full and they refuse.
    bool remember(const PageSession* page, std::uint64_t messageId, std::uint16_t tag = 0,
                  bool unclaimed = false);
    // Who waits for the reply with `messageId`. The entry the reply answers dies.
    Taken take(std::uint64_t messageId);
    // A reply with no page's id came: the oldest unclaimed entry, which dies (not known when
    // there is none).
    Taken takeUnclaimed();
    // Drops every entry of `page`.
    void forget(const PageSession* page);

    // The page's entries that may still be answered soon (see above).
    std::size_t waiting(const PageSession* page);
    // Entries of every page, however old.
    std::size_t size() const;

  private:
    struct Route {
        const PageSession* page = nullptr;  // null: used by more than one page
        std::size_t count = 0;              // entries of this id, over all pages
    };
    struct Entry {
        std::uint64_t messageId;
        Clock::time_point made;
        std::uint16_t tag;
        std::uint64_t order;  // of remember() calls; a key of unclaimed_ when unclaimed
        bool unclaimed;
    };
    struct Page {
        std::deque<Entry> entries;  // oldest first
    };

    using Routes = std::unordered_map<std::uint64_t, Route>;

    // The route of `messageId`, made (count 0) when there is none.
    Route& routeOf(std::uint64_t messageId);
    void dropRoute(Routes::iterator route);
    void dropExpired(Page& page, Clock::time_point now);
    void dropOldest(Page& page);
    // The entry leaves the table (its route is the caller's).
    void unlist(const Entry& entry);
    // Removes one entry of `messageId` from the index.
    void release(std::uint64_t messageId);
    void releaseAll(std::uint64_t messageId);

    const Limits limits_;
    Routes routes_;
    Routes::node_type spareRoute_;  // the last route dropped, reused by the next one made
    std::unordered_map<const PageSession*, Page> pages_;
    // The unclaimed entries of every page, oldest first: their order, and their page.
    std::map<std::uint64_t, const PageSession*> unclaimed_;
    std::uint64_t nextOrder_ = 0;
};

}  // namespace orlix::bridge

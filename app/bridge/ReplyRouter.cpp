/*
 * Keeps two tables in step: a queue of waiting ids for each page, and for each id the page it
 * belongs to with a count of its entries. remember() adds to both; answers, expiry and forget()
 * remove from both, so a route lasts until its last entry goes.
 */
#include "bridge/ReplyRouter.hpp"

#include <algorithm>

namespace orlix::bridge {

ReplyRouter::ReplyRouter(std::size_t perPage, Clock::duration lifetime)
    : perPage_(perPage), lifetime_(lifetime) {}

bool ReplyRouter::remember(const BusSubscriber* page, std::uint64_t messageId) {
    const auto now = Clock::now();
    auto& entries = pages_[page];
    // Expired entries go first, so they do not count against perPage_.
    dropExpired(entries, now);
    if (entries.entries.size() >= perPage_) {
        return false;
    }
    entries.entries.push_back({messageId, now + lifetime_});
    auto& route = routes_[messageId];
    // A page that repeats its own id stays the route's page, with a count of 2. A second page
    // clears it, and it stays null until the route is erased.
    if (route.count == 0) {
        route.page = page;
    } else if (route.page != page) {
        route.page = nullptr;
    }
    ++route.count;
    return true;
}

const BusSubscriber* ReplyRouter::take(std::uint64_t messageId) {
    const auto it = routes_.find(messageId);
    if (it == routes_.end()) {
        return nullptr;
    }
    const BusSubscriber* page = it->second.page;
    if (page == nullptr) {
        // Which of the pages this answers is unknown: the reply goes to all, and a later
        // reply with the same id must not be taken for one page's.
        releaseAll(messageId);
        return nullptr;
    }
    // One reply uses up one entry, the oldest with this id; a repeated id still waits for its
    // other replies.
    auto& entries = pages_[page].entries;
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& e) { return e.messageId == messageId; });
    if (entry != entries.end()) {
        entries.erase(entry);
    }
    release(messageId);
    return page;
}

void ReplyRouter::forget(const BusSubscriber* page) {
    const auto it = pages_.find(page);
    if (it == pages_.end()) {
        return;
    }
    for (const auto& entry : it->second.entries) {
        release(entry.messageId);
    }
    pages_.erase(it);
}

std::size_t ReplyRouter::inFlight(const BusSubscriber* page) {
    const auto it = pages_.find(page);
    if (it == pages_.end()) {
        return 0;
    }
    dropExpired(it->second, Clock::now());
    return it->second.entries.size();
}

void ReplyRouter::dropExpired(Page& entries, Clock::time_point now) {
    // All entries get the same lifetime and are appended in order, so the front expires first and
    // the loop may stop at the first live one.
    while (!entries.entries.empty() && entries.entries.front().expires <= now) {
        release(entries.entries.front().messageId);
        entries.entries.pop_front();
    }
}

void ReplyRouter::release(std::uint64_t messageId) {
    const auto it = routes_.find(messageId);
    if (it != routes_.end() && --it->second.count == 0) {
        routes_.erase(it);
    }
}

void ReplyRouter::releaseAll(std::uint64_t messageId) {
    // The route goes as a whole, so the entries are erased directly, without release() counting
    // them down.
    routes_.erase(messageId);
    for (auto& [page, entries] : pages_) {
        std::erase_if(entries.entries, [&](const Entry& e) { return e.messageId == messageId; });
    }
}

}  // namespace orlix::bridge

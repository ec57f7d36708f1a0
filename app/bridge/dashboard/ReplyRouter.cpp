#include "bridge/dashboard/ReplyRouter.hpp"

#include <algorithm>

namespace orlix::bridge {

ReplyRouter::ReplyRouter(Limits limits) : limits_(limits) {}

bool ReplyRouter::remember(const PageSession* page, std::uint64_t messageId, std::uint16_t tag,
                           bool unclaimed) {
    const auto now = Clock::now();
    auto& entries = pages_[page];
    dropExpired(entries, now);
    if (entries.entries.size() >= limits_.perPage) {
        if (limits_.whenFull == WhenFull::Refuse) {
            return false;
        }
        dropOldest(entries);
    }
    const auto order = nextOrder_++;
    entries.entries.push_back({messageId, now, tag, order, unclaimed});
    if (unclaimed) {
        unclaimed_.emplace(order, page);
    }
    auto& route = routeOf(messageId);
    if (route.count == 0) {
        route.page = page;
    } else if (route.page != page) {
        route.page = nullptr;
    }
    ++route.count;
    return true;
}

ReplyRouter::Taken ReplyRouter::take(std::uint64_t messageId) {
    const auto it = routes_.find(messageId);
    if (it == routes_.end()) {
        return {};
    }
    Taken taken{.known = true, .page = it->second.page};
    if (taken.page == nullptr) {
        // Which of the pages this answers is unknown: the reply goes to all, and a later
        // reply with the same id must not be taken for one page's.
        releaseAll(messageId);
        return taken;
    }
    auto& owner = pages_[taken.page];
    const auto entry = std::find_if(owner.entries.begin(), owner.entries.end(),
                                    [&](const Entry& e) { return e.messageId == messageId; });
    if (entry != owner.entries.end()) {
        taken.made = entry->made;
        taken.tag = entry->tag;
        unlist(*entry);
        owner.entries.erase(entry);
    }
    release(messageId);
    return taken;
}

ReplyRouter::Taken ReplyRouter::takeUnclaimed() {
    if (unclaimed_.empty()) {
        return {};
    }
    const auto [order, page] = *unclaimed_.begin();
    auto& owner = pages_[page];
    const auto entry = std::find_if(owner.entries.begin(), owner.entries.end(),
                                    [order = order](const Entry& e) { return e.order == order; });
    if (entry == owner.entries.end()) {
        unclaimed_.erase(unclaimed_.begin());  // cannot be: every removal unlists
        return {};
    }
    Taken taken{.known = true, .page = page, .made = entry->made, .tag = entry->tag};
    const auto messageId = entry->messageId;
    unlist(*entry);
    owner.entries.erase(entry);
    release(messageId);
    return taken;
}

void ReplyRouter::unlist(const Entry& entry) {
    if (entry.unclaimed) {
        unclaimed_.erase(entry.order);
    }
}

std::size_t ReplyRouter::size() const {
    std::size_t count = 0;
    for (const auto& [page, entries] : pages_) {
        count += entries.entries.size();
    }
    return count;
}

void ReplyRouter::forget(const PageSession* page) {
    const auto it = pages_.find(page);
    if (it == pages_.end()) {
        return;
    }
    for (const auto& entry : it->second.entries) {
        unlist(entry);
        release(entry.messageId);
    }
    pages_.erase(it);
}

std::size_t ReplyRouter::waiting(const PageSession* page) {
    const auto it = pages_.find(page);
    if (it == pages_.end()) {
        return 0;
    }
    const auto now = Clock::now();
    auto& entries = it->second;
    dropExpired(entries, now);
    // Entries are in the order they were made: the young ones are at the back.
    const auto firstYoung =
        std::find_if(entries.entries.begin(), entries.entries.end(),
                     [&](const Entry& e) { return now - e.made < limits_.patience; });
    return static_cast<std::size_t>(entries.entries.end() - firstYoung);
}

void ReplyRouter::dropExpired(Page& page, Clock::time_point now) {
    while (!page.entries.empty() && now - page.entries.front().made >= limits_.lifetime) {
        dropOldest(page);
    }
}

void ReplyRouter::dropOldest(Page& page) {
    unlist(page.entries.front());
    release(page.entries.front().messageId);
    page.entries.pop_front();
}

ReplyRouter::Route& ReplyRouter::routeOf(std::uint64_t messageId) {
    if (const auto it = routes_.find(messageId); it != routes_.end()) {
        return it->second;
    }
    if (spareRoute_.empty()) {
        return routes_[messageId];
    }
    // The spare node still holds its former id and route, so both are reset before it goes back in
    // the index.
    spareRoute_.key() = messageId;
    spareRoute_.mapped() = Route();
    return routes_.insert(std::move(spareRoute_)).position->second;
}

void ReplyRouter::dropRoute(Routes::iterator route) {
    // Kept for the next request: a request and its reply then cost the index no allocation.
    spareRoute_ = routes_.extract(route);
}

void ReplyRouter::release(std::uint64_t messageId) {
    const auto it = routes_.find(messageId);
    if (it != routes_.end() && --it->second.count == 0) {
        dropRoute(it);
    }
}

void ReplyRouter::releaseAll(std::uint64_t messageId) {
    if (const auto it = routes_.find(messageId); it != routes_.end()) {
        dropRoute(it);
    }
    for (auto& [page, entries] : pages_) {
        std::erase_if(entries.entries, [&](const Entry& e) {
            if (e.messageId != messageId) {
                return false;
            }
            unlist(e);
            return true;
        });
    }
}

}  // namespace orlix::bridge

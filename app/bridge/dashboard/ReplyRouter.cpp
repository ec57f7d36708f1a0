/*
 * Two tables are kept in step here: a queue of entries for each page, and an index from id to a
 * route that counts that id's entries over the pages. remember() adds to both, and an entry that
 * leaves its queue also comes off its route, which goes when its count reaches zero. take() asks
 * the index first and then searches just the queue of the page found there. Credits are cut back
 * whenever a queue shrinks, so they never exceed its length.
 */
#include "bridge/dashboard/ReplyRouter.hpp"

#include <algorithm>

namespace orlix::bridge {

ReplyRouter::ReplyRouter(Limits limits) : limits_(limits) {}

bool ReplyRouter::remember(const BusSubscriber* page, std::uint64_t messageId, std::uint16_t tag) {
    const auto now = Clock::now();
    auto& entries = pages_[page];
    // Expired entries go first, or they could get a new request refused.
    dropExpired(entries, now);
    if (entries.entries.size() >= limits_.perPage) {
        if (limits_.whenFull == WhenFull::Refuse) {
            return false;
        }
        dropOldest(entries);
    }
    entries.entries.push_back({messageId, now, tag});
    auto& route = routeOf(messageId);
    if (route.count == 0) {
        route.page = page;
    } else if (route.page != page) {
        // Null lasts until the count is back to zero: if pages A and B both used id 7 and B is
        // forgotten, the count is 1 but the reply still goes to every page.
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
    // A page that used the id twice has its older entry answered first; the other stays, with a
    // count of 1.
    const auto entry = std::find_if(owner.entries.begin(), owner.entries.end(),
                                    [&](const Entry& e) { return e.messageId == messageId; });
    if (entry != owner.entries.end()) {
        taken.made = entry->made;
        taken.tag = entry->tag;
        owner.entries.erase(entry);
        owner.credits = std::min(owner.credits, owner.entries.size());
    }
    release(messageId);
    return taken;
}

std::size_t ReplyRouter::size() const {
    std::size_t count = 0;
    for (const auto& [page, entries] : pages_) {
        count += entries.entries.size();
    }
    return count;
}

void ReplyRouter::creditUnroutedReply() {
    for (auto& [page, entries] : pages_) {
        entries.credits = std::min(entries.credits + 1, entries.entries.size());
    }
}

void ReplyRouter::forget(const BusSubscriber* page) {
    const auto it = pages_.find(page);
    if (it == pages_.end()) {
        return;
    }
    // The index must let go of these entries before the queue is erased, or a route would keep
    // pointing at a page that is gone.
    for (const auto& entry : it->second.entries) {
        release(entry.messageId);
    }
    pages_.erase(it);
}

std::size_t ReplyRouter::waiting(const BusSubscriber* page) {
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
    const auto young = static_cast<std::size_t>(entries.entries.end() - firstYoung);
    // With 3 young entries and 1 credit the page waits for 2; with 4 credits the test gives 0,
    // where the unsigned subtraction would wrap.
    return young > entries.credits ? young - entries.credits : 0;
}

void ReplyRouter::dropExpired(Page& page, Clock::time_point now) {
    while (!page.entries.empty() && now - page.entries.front().made >= limits_.lifetime) {
        dropOldest(page);
    }
}

// Needs a queue that is not empty.
void ReplyRouter::dropOldest(Page& page) {
    release(page.entries.front().messageId);
    page.entries.pop_front();
    page.credits = std::min(page.credits, page.entries.size());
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
        std::erase_if(entries.entries, [&](const Entry& e) { return e.messageId == messageId; });
        entries.credits = std::min(entries.credits, entries.entries.size());
    }
}

}  // namespace orlix::bridge

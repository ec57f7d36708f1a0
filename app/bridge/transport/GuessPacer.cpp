#include "bridge/transport/GuessPacer.hpp"

#include <algorithm>
#include <utility>

namespace orlix::bridge {

namespace {

// The turn that addresses past the table's bound share.
const std::string kSharedTurn;

}  // namespace

GuessPacer::GuessPacer(const boost::asio::any_io_executor& executor, AddressRefusals& refusals,
                       Limits limits)
    : refusals_(refusals), limits_(limits), timer_(executor) {}

GuessPacer::Turn GuessPacer::request(const std::string& address, Comparison comparison) {
    const auto now = Clock::now();
    if (!refusals_.spent(address, now)) {
        return Turn::Now;
    }
    auto& entry = entryOf(address, now);
    if (entry.waiting.empty() && now - entry.lastTurn >= limits_.interval) {
        entry.lastTurn = now;
        return Turn::Now;
    }
    if (entry.waiting.size() >= limits_.waiting) {
        return Turn::Refused;
    }
    entry.waiting.push_back(std::move(comparison));
    schedule(addresses_.contains(address) ? address : kSharedTurn, entry);
    return Turn::Later;
}

GuessPacer::Address& GuessPacer::entryOf(const std::string& address, Clock::time_point now) {
    if (const auto found = addresses_.find(address); found != addresses_.end()) {
        return found->second;
    }
    if (addresses_.size() >= limits_.maxAddresses) {
        dropIdle(now);
    }
    // The shared turn is always tracked beyond the bound, so that it exists when needed.
    const auto& key = addresses_.size() < limits_.maxAddresses ? address : kSharedTurn;
    // A new address has had no turn: its first comparison goes at once.
    return addresses_.try_emplace(key, Address{now - limits_.interval, {}, false}).first->second;
}

void GuessPacer::schedule(const std::string& key, Address& entry) {
    if (entry.scheduled) {
        return;
    }
    entry.scheduled = true;
    const auto at = entry.lastTurn + limits_.interval;
    const bool earliest = due_.empty() || at < due_.begin()->first;
    due_.emplace(at, key);
    if (earliest) {
        armTimer();
    }
}

void GuessPacer::armTimer() {
    if (due_.empty()) {
        return;
    }
    const auto wait = due_.begin()->first - Clock::now();
    timer_.arm(std::max(wait, Clock::duration::zero()), weak_from_this(),
               [](GuessPacer& self) { self.turnsDue(); });
}

void GuessPacer::turnsDue() {
    const auto now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
        const auto key = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        const auto found = addresses_.find(key);
        if (found == addresses_.end()) {
            continue;
        }
        found->second.scheduled = false;
        giveTurn(key, found->second);
    }
    armTimer();
}

void GuessPacer::giveTurn(const std::string& key, Address& entry) {
    // The comparison may ask for another turn (its connection's next message): the turn is
    // taken before it runs. The entry stays where it is meanwhile (map nodes do not move).
    while (!entry.waiting.empty()) {
        auto comparison = std::move(entry.waiting.front());
        entry.waiting.pop_front();
        const auto before = std::exchange(entry.lastTurn, Clock::now());
        if (comparison()) {
            break;
        }
        entry.lastTurn = before;  // its connection had gone: the next one takes the turn
    }
    if (!entry.waiting.empty()) {
        schedule(key, entry);
    }
}

void GuessPacer::dropIdle(Clock::time_point now) {
    std::erase_if(addresses_, [&](const auto& item) {
        const auto& entry = item.second;
        return entry.waiting.empty() && !entry.scheduled &&
               now - entry.lastTurn >= limits_.interval;
    });
}

}  // namespace orlix::bridge

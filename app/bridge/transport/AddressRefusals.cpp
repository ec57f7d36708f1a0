#include "bridge/transport/AddressRefusals.hpp"

namespace orlix::bridge {

AddressRefusals::AddressRefusals(Limits limits) : limits_(limits) {}

bool AddressRefusals::record(const std::string& address, Clock::time_point now) {
    dropExpired(now);
    auto it = counts_.find(address);
    if (it == counts_.end()) {
        if (counts_.size() >= limits_.maxAddresses) {
            return false;
        }
        it = counts_.emplace(address, Count{now, 0}).first;
        order_.push_back(address);
    }
    return ++it->second.refusals <= limits_.perInterval;
}

bool AddressRefusals::spent(const std::string& address, Clock::time_point now) {
    dropExpired(now);
    const auto it = counts_.find(address);
    if (it == counts_.end()) {
        return counts_.size() >= limits_.maxAddresses;
    }
    return it->second.refusals >= limits_.perInterval;
}

void AddressRefusals::dropExpired(Clock::time_point now) {
    // Intervals begin in the order of `order_`, so the expired ones are at its front.
    while (!order_.empty()) {
        const auto it = counts_.find(order_.front());
        if (it != counts_.end() && now - it->second.since < limits_.interval) {
            return;
        }
        if (it != counts_.end()) {
            counts_.erase(it);
        }
        order_.pop_front();
    }
}

}  // namespace orlix::bridge

#include "bridge/DashboardSessions.hpp"

#include <algorithm>

namespace orlix::bridge {

void DashboardSessions::announce(std::string session) {
    std::lock_guard lock(mutex_);
    if (kept_.count(session) > 0) {
        // Announced again: it becomes the latest.
        const auto it = std::find(order_.begin(), order_.end(), session);
        order_.erase(it);
    } else {
        kept_.insert(session);
    }
    order_.push_back(std::move(session));
    while (order_.size() > kKept) {
        kept_.erase(order_.front());
        order_.pop_front();
    }
}

std::string DashboardSessions::latest() const {
    std::lock_guard lock(mutex_);
    return order_.empty() ? std::string() : order_.back();
}

bool DashboardSessions::isOpen(std::string_view session) const {
    std::lock_guard lock(mutex_);
    return kept_.contains(session);
}

}  // namespace orlix::bridge

#include "bridge/bayeux/OutgoingQueue.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace orlix::bridge {

namespace {

std::size_t sizeOf(const Outgoing& item) {
    return item.text->size();
}

}  // namespace

OutgoingQueue::OutgoingQueue(Items items) : items_(std::move(items)) {
    for (const auto& item : items_) {
        bytes_ += sizeOf(item);
    }
}

void OutgoingQueue::push(Outgoing item) {
    bytes_ += sizeOf(item);
    items_.push_back(std::move(item));
}

void OutgoingQueue::append(OutgoingQueue items) {
    bytes_ += std::exchange(items.bytes_, 0);
    std::move(items.items_.begin(), items.items_.end(), std::back_inserter(items_));
    items.items_.clear();
}

std::size_t OutgoingQueue::takeByBudget(OutgoingQueue& into, std::size_t budget,
                                        const std::function<bool(const Outgoing&)>& holdsNext) {
    std::size_t taken = 0;
    bool held = false;
    while (!items_.empty() && (taken < budget || held)) {
        auto item = std::move(items_.front());
        items_.pop_front();
        taken += sizeOf(item);
        held = holdsNext && holdsNext(item);
        into.push(std::move(item));
    }
    bytes_ -= taken;
    return taken;
}

std::size_t OutgoingQueue::takeAt(OutgoingQueue& into, const std::vector<std::size_t>& positions) {
    Items kept;
    std::size_t taken = 0;
    auto next = positions.begin();
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (next != positions.end() && *next == i) {
            ++next;
            taken += sizeOf(items_[i]);
            into.push(std::move(items_[i]));
        } else {
            kept.push_back(std::move(items_[i]));
        }
    }
    items_ = std::move(kept);
    bytes_ -= taken;
    return taken;
}

void OutgoingQueue::dropFront(std::size_t count) {
    count = std::min(count, items_.size());
    for (std::size_t i = 0; i < count; ++i) {
        bytes_ -= sizeOf(items_.front());
        items_.pop_front();
    }
}

void OutgoingQueue::dropAllButOwn(std::size_t position) {
    const auto from = items_.begin() + static_cast<std::ptrdiff_t>(std::min(position, size()));
    const auto kept = std::stable_partition(from, items_.end(), [](const Outgoing& item) {
        return item.isPagesOwn();
    });
    for (auto item = kept; item != items_.end(); ++item) {
        bytes_ -= sizeOf(*item);
    }
    items_.erase(kept, items_.end());
}

void OutgoingQueue::dropIf(const std::function<bool(const Outgoing&)>& leaves) {
    std::erase_if(items_, [&](const Outgoing& item) {
        if (!leaves(item)) {
            return false;
        }
        bytes_ -= sizeOf(item);
        return true;
    });
}

void OutgoingQueue::putOwnFirst(std::size_t first, std::size_t last) {
    const auto begin = items_.begin();
    std::stable_partition(begin + static_cast<std::ptrdiff_t>(first),
                          begin + static_cast<std::ptrdiff_t>(last),
                          [](const Outgoing& item) { return item.isPagesOwn(); });
}

OutgoingQueue::Items OutgoingQueue::takeAll() {
    bytes_ = 0;
    return std::exchange(items_, {});
}

}  // namespace orlix::bridge

#include "bridge/transport/HeldConnects.hpp"

#include <utility>

namespace orlix::bridge {

HeldConnects::Hold::Hold(std::weak_ptr<HeldConnects> table, std::string address)
    : table_(std::move(table)), address_(std::move(address)) {}

HeldConnects::Hold& HeldConnects::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        table_ = std::move(other.table_);
        address_ = std::move(other.address_);
        other.table_.reset();
    }
    return *this;
}

HeldConnects::Hold::~Hold() {
    release();
}

void HeldConnects::Hold::release() noexcept {
    if (const auto table = std::exchange(table_, {}).lock()) {
        table->released(address_);
    }
}

HeldConnects::HeldConnects(std::size_t perAddress, std::chrono::milliseconds interval,
                           std::chrono::milliseconds timeout, std::chrono::milliseconds maxInterval)
    : perAddress_(perAddress)
    , advice_(R"({"reconnect":"retry","interval":)" + std::to_string(interval.count()) +
              R"(,"timeout":)" + std::to_string(timeout.count()) + R"(,"maxInterval":)" +
              std::to_string(maxInterval.count()) + R"(,"multiple-clients":true})") {}

bool HeldConnects::full(const std::string& address) const {
    return heldBy(address) >= perAddress_;
}

HeldConnects::Hold HeldConnects::hold(const std::string& address) {
    ++counts_[address];
    return Hold(weak_from_this(), address);
}

std::size_t HeldConnects::heldBy(const std::string& address) const {
    const auto found = counts_.find(address);
    return found == counts_.end() ? 0 : found->second;
}

void HeldConnects::released(const std::string& address) noexcept {
    const auto found = counts_.find(address);
    if (found != counts_.end() && --found->second == 0) {
        counts_.erase(found);
    }
}

}  // namespace orlix::bridge

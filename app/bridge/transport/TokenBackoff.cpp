#include "bridge/transport/TokenBackoff.hpp"

#include <algorithm>
#include <cstdint>

namespace orlix::bridge {

namespace {

// The wait doubles at most this many times.
constexpr std::size_t kMaxDoublings = 10;

}  // namespace

TokenBackoff::Verdict TokenBackoff::refuse(bool addressWithinBudget) {
    ++refusals_;
    if (!addressWithinBudget || refusals_ >= maxRefusals_) {
        return {std::chrono::milliseconds(0), true};
    }
    if (refusals_ == 1) {
        return {};
    }
    const auto doublings = std::min(refusals_ - 2, kMaxDoublings);
    return {firstDelay_ * (std::int64_t{1} << doublings), false};
}

}  // namespace orlix::bridge

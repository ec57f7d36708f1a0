// Token refusals by client address: the budget of one interval, its expiry, and the bound on
// how many addresses are tracked.

#include <gtest/gtest.h>

#include <string>

#include "bridge/transport/AddressRefusals.hpp"

namespace {

using orlix::bridge::AddressRefusals;
using namespace std::chrono_literals;

TEST(AddressRefusalsTest, AnAddressHasItsBudgetPerIntervalAndOthersTheirOwn) {
    AddressRefusals refusals({3, 10s, 100});
    const auto start = AddressRefusals::Clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(refusals.record("10.0.0.1", start + i * 1s)) << i;
    }
    EXPECT_FALSE(refusals.record("10.0.0.1", start + 3s));
    EXPECT_TRUE(refusals.record("10.0.0.2", start + 3s)) << "another address is not charged";
    EXPECT_FALSE(refusals.record("10.0.0.1", start + 9999ms));
    // The interval runs from the address's first refusal.
    EXPECT_TRUE(refusals.record("10.0.0.1", start + 10s));
}

TEST(AddressRefusalsTest, TrackedAddressesAreBoundedAndExpire) {
    AddressRefusals refusals({5, 10s, 4});
    const auto start = AddressRefusals::Clock::now();
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(refusals.record("10.0.0." + std::to_string(i), start));
    }
    // A full table counts a new address as past its budget, and does not grow.
    EXPECT_FALSE(refusals.record("10.0.1.1", start + 1s));
    EXPECT_EQ(refusals.tracked(), 4u);
    EXPECT_TRUE(refusals.record("10.0.0.0", start + 1s)) << "a tracked address keeps its budget";
    // Once their interval is over, the entries go and make room.
    EXPECT_TRUE(refusals.record("10.0.1.1", start + 10s));
    EXPECT_EQ(refusals.tracked(), 1u);
}

}  // namespace

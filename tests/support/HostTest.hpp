#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace orlix::testing {

// Starts the stand-in host for one test, with the test's own thread as the main thread, and
// stops it afterwards, so that no host thread outlives a test.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Runs main-thread work until `done()` holds. Fails the test with `what` when it does not
// hold within `timeout`; never hangs. Call on the main thread.
bool pumpUntil(const std::function<bool()>& done, const std::string& what,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs main-thread work for `duration` (to let things that must not happen show up).
void pumpFor(std::chrono::milliseconds duration);

}  // namespace orlix::testing

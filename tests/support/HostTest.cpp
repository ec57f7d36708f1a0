/*
 * Starts and stops the host around each test, and turns a relative time into a deadline on the
 * main-thread queue's own clock, which runUntil() then works towards.
 */
#include "support/HostTest.hpp"

#include "orlix/host/MainThread.hpp"
#include "orlix/host/Runtime.hpp"

namespace orlix::testing {

void HostTest::SetUp() { orlix::host::start(); }

void HostTest::TearDown() { orlix::host::stop(); }

bool pumpUntil(const std::function<bool()>& done, const std::string& what,
               std::chrono::milliseconds timeout) {
    const auto deadline = orlix::host::MainThread::Clock::now() + timeout;
    if (orlix::host::MainThread::instance().runUntil(done, deadline)) {
        return true;
    }
    ADD_FAILURE() << "timed out after " << timeout.count() << " ms waiting for " << what;
    return false;
}

void pumpFor(std::chrono::milliseconds duration) {
    const auto deadline = orlix::host::MainThread::Clock::now() + duration;
    // The condition never holds, so the queue is not left early on its account.
    orlix::host::MainThread::instance().runUntil([] { return false; }, deadline);
}

}  // namespace orlix::testing

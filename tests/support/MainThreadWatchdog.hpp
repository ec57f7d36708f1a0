#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orlix::testing {

// Guards a blocking wait on the main thread (a host future's get()) that has no deadline of its
// own. If the watchdog is not cancelled within `limit`, it stops the main-thread queue, which
// completes every queued host-function request with an error, so the wait returns and the test
// fails instead of hanging.
class MainThreadWatchdog {
  public:
    explicit MainThreadWatchdog(std::chrono::seconds limit);
    ~MainThreadWatchdog();

    MainThreadWatchdog(const MainThreadWatchdog&) = delete;
    MainThreadWatchdog& operator=(const MainThreadWatchdog&) = delete;

    // Stops watching; returns whether the watchdog had to fire.
    bool cancel();

  private:
    std::mutex mutex_;
    std::condition_variable cancelled_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace orlix::testing

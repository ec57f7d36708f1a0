#pragma once

#include <atomic>
#include <csignal>
#include <thread>

// Turns SIGINT and SIGTERM into a request to stop that the main thread can see.
//
// Construct it on the main thread before any other thread starts: it blocks the two signals
// in the calling thread, so every thread started afterwards inherits the mask, and one thread
// of its own waits for them. When one arrives, requested() becomes true and the host's main
// loop is woken. The destructor ends that thread and restores the mask.
namespace orlix::program {

class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool requested() const { return requested_.load(); }
    // The signal that asked, 0 for none.
    int signal() const { return signal_.load(); }

  private:
    void watch();

    sigset_t signals_{};
    sigset_t previous_{};
    std::atomic<bool> requested_{false};
    std::atomic<int> signal_{0};
    std::atomic<bool> finished_{false};
    std::thread watcher_;
};

}  // namespace orlix::program

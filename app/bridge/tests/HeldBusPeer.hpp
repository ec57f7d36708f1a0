#pragma once

// A bus client whose handler on one channel holds every publication that reaches it until the
// test releases it, so that a test can stop the server while the bus is still taking a page's
// publication. The handler blocks the bus's delivery thread; the destructor releases it before
// it closes the subscription, so that a test that ends early leaves no delivery thread waiting.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connector/message_service/MessageService.hpp"

namespace orlix::testing {

class HeldBusPeer {
  public:
    explicit HeldBusPeer(const std::string& channel);
    ~HeldBusPeer();
    HeldBusPeer(const HeldBusPeer&) = delete;
    HeldBusPeer& operator=(const HeldBusPeer&) = delete;

    // True once a publication is held; false when none reached the peer within 10 s.
    bool waitUntilHeld();
    // Releases the held publications after `delay`, from a thread of its own, so that the caller
    // can begin the stop meanwhile.
    void releaseAfter(std::chrono::milliseconds delay);

  private:
    void hold();
    void release();

    std::shared_ptr<connector::message_service::MessageService> client_;
    std::shared_ptr<connector::message_service::Subscription> subscription_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::thread releaser_;
};

}  // namespace orlix::testing

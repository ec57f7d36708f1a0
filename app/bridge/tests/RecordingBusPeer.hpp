#pragma once

// A bus client that records what reaches the host on one channel, and publishes as the host
// (or as its module) would: what the bridge's tests see of what pages put on the bus.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connector/message_service/MessageService.hpp"

namespace orlix::testing {

class RecordingBusPeer {
  public:
    explicit RecordingBusPeer(const std::string& channel);
    ~RecordingBusPeer();
    RecordingBusPeer(const RecordingBusPeer&) = delete;
    RecordingBusPeer& operator=(const RecordingBusPeer&) = delete;

    // Publishes `text` on `channel` and waits until the bus has taken it.
    void publish(const std::string& channel, const std::string& text);
    // The publication #`index` (from 0); none (a test failure) when it did not come in 10 s.
    std::optional<std::string> waitForText(std::size_t index);
    // Every publication so far, once one containing `part` has come (a test failure when none
    // did in 10 s).
    std::vector<std::string> textsUntil(const std::string& part);

  private:
    std::shared_ptr<connector::message_service::MessageService> client_;
    std::shared_ptr<connector::message_service::Subscription> subscription_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

}  // namespace orlix::testing

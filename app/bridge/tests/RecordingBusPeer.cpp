#include "RecordingBusPeer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace orlix::testing {

namespace ms = connector::message_service;

RecordingBusPeer::RecordingBusPeer(const std::string& channel) {
    client_ = ms::createMessageService("TestBusPeer", {}).get();
    subscription_ = client_
                        ->subscribe(channel,
                                    [this](const ms::JsonMessage& message) {
                                        std::lock_guard lock(mutex_);
                                        texts_.push_back(message.text());
                                        changed_.notify_all();
                                    })
                        .get();
}

RecordingBusPeer::~RecordingBusPeer() {
    subscription_->close();
}

void RecordingBusPeer::publish(const std::string& channel, const std::string& text) {
    auto done = client_->publish(channel, connector::common::DataBuffer(text));
    ASSERT_TRUE(done.waitFor(std::chrono::seconds(10))) << "the bus did not deliver";
    done.get();
}

std::optional<std::string> RecordingBusPeer::waitForText(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return texts_.size() > index; })) {
        ADD_FAILURE() << "the bus peer received no publication #" << index;
        return std::nullopt;
    }
    return texts_[index];
}

std::vector<std::string> RecordingBusPeer::textsUntil(const std::string& part) {
    std::unique_lock lock(mutex_);
    const bool seen = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::any_of(texts_.begin(), texts_.end(), [&](const std::string& text) {
            return text.find(part) != std::string::npos;
        });
    });
    EXPECT_TRUE(seen) << "the bus peer never received " << part;
    return texts_;
}

}  // namespace orlix::testing

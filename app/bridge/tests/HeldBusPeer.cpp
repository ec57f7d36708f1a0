#include "HeldBusPeer.hpp"

namespace ms = connector::message_service;

namespace orlix::testing {

HeldBusPeer::HeldBusPeer(const std::string& channel) {
    client_ = ms::createMessageService("HeldBusPeer", {}).get();
    subscription_ = client_->subscribe(channel, [this](const ms::JsonMessage&) { hold(); }).get();
}

HeldBusPeer::~HeldBusPeer() {
    release();
    if (releaser_.joinable()) {
        releaser_.join();
    }
    subscription_->close();
}

bool HeldBusPeer::waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
}

void HeldBusPeer::releaseAfter(std::chrono::milliseconds delay) {
    releaser_ = std::thread([this, delay] {
        std::this_thread::sleep_for(delay);
        release();
    });
}

void HeldBusPeer::hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
}

void HeldBusPeer::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

}  // namespace orlix::testing

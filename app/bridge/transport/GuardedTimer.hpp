#pragma once

// A steady timer whose action runs only for the wait it was armed for. Re-arming or
// cancelling makes a wait stale even when its completion is already queued, and the action
// runs only while its owner lives (the timer is the owner's member, so the owner's being alive
// is what keeps the timer there). The owner's thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orlix::bridge {

class GuardedTimer {
  public:
    using Duration = boost::asio::steady_timer::duration;

    explicit GuardedTimer(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    // Runs `action(owner)` after `delay`, unless the timer is re-armed or cancelled first or
    // the owner is gone.
    template <class Owner, class Action>
    void arm(Duration delay, std::weak_ptr<Owner> owner, Action action) {
        const auto generation = ++generation_;
        timer_.expires_after(delay);
        timer_.async_wait([this, owner = std::move(owner), generation, action = std::move(action)](
                              const boost::system::error_code& error) mutable {
            const auto alive = owner.lock();
            // With the owner alive, so is this timer.
            if (error || !alive || generation != generation_) {
                return;
            }
            action(*alive);
        });
    }

    void cancel() {
        ++generation_;
        timer_.cancel();
    }

  private:
    boost::asio::steady_timer timer_;
    std::uint64_t generation_ = 0;
};

}  // namespace orlix::bridge

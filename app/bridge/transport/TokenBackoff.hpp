#pragma once

// The back-off of one connection's refused tokens (wrong or missing, in a handshake, a resume
// or a long-polling request): the first refusal is answered at once, each later one after a wait
// that starts at the first delay and doubles (at most ten times), and the last allowed one, or
// the first once its client address is past its budget, is answered at once and the connection
// then closes. Guessing over one connection so costs time, and over many its address's budget.
//
// A plain value of its connection; no clock of its own (the caller arms the wait).

#include <chrono>
#include <cstddef>

namespace orlix::bridge {

class TokenBackoff {
  public:
    struct Verdict {
        std::chrono::milliseconds wait{0};  // before the refusal is answered
        bool closes = false;                // the connection closes once it is answered
    };

    TokenBackoff(std::size_t maxRefusals, std::chrono::milliseconds firstDelay)
        : maxRefusals_(maxRefusals), firstDelay_(firstDelay) {}

    // One more refusal; `addressWithinBudget`: whether its client address is still within its
    // budget of refusals.
    Verdict refuse(bool addressWithinBudget);
    std::size_t refusals() const { return refusals_; }

  private:
    const std::size_t maxRefusals_;
    const std::chrono::milliseconds firstDelay_;
    std::size_t refusals_ = 0;
};

}  // namespace orlix::bridge

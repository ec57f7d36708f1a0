#pragma once

// The host's questions to the pages ("executeAction" and "getState" events) and their first
// answers. Every page of a session answers every question it gets, so with two tabs open each
// question is answered twice, and a late second answer to one question would complete the
// host's next future of the same name. Each question gets a number no other question of this
// server start has (its "ext": {"question": N}, the same for every page), the page's answer
// echoes it, and only the first answer to a number goes on to the host.
//
// Memory: the numbers of the latest `kept` questions, one byte each; an older question counts
// as answered (its answers are then all held back, as late ones).
//
// Runs on the server's io_context thread.

#include <cstddef>
#include <cstdint>
#include <deque>

namespace orlix::bridge {

class QuestionLedger {
  public:
    explicit QuestionLedger(std::size_t kept);

    // The number of a new question (1, 2, …).
    std::uint64_t ask();
    // Whether an answer to question `number` is the first to a question asked and still kept;
    // true once for each.
    bool takeAnswer(std::uint64_t number);

  private:
    void dropSettled();

    const std::size_t kept_;
    std::uint64_t first_ = 1;   // the number of waiting_.front()
    std::deque<bool> waiting_;  // waiting_[i]: question first_ + i has no answer yet
};

}  // namespace orlix::bridge

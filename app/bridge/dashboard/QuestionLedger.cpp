#include "bridge/dashboard/QuestionLedger.hpp"

namespace orlix::bridge {

QuestionLedger::QuestionLedger(std::size_t kept) : kept_(kept == 0 ? 1 : kept) {}

std::uint64_t QuestionLedger::ask() {
    const std::uint64_t number = first_ + waiting_.size();
    waiting_.push_back(true);
    while (waiting_.size() > kept_) {
        waiting_.pop_front();
        ++first_;
    }
    return number;
}

bool QuestionLedger::takeAnswer(std::uint64_t number) {
    if (number < first_ || number - first_ >= waiting_.size()) {
        return false;
    }
    auto waiting = waiting_.begin() + static_cast<std::ptrdiff_t>(number - first_);
    if (!*waiting) {
        return false;
    }
    *waiting = false;
    dropSettled();
    return true;
}

void QuestionLedger::dropSettled() {
    while (!waiting_.empty() && !waiting_.front()) {
        waiting_.pop_front();
        ++first_;
    }
}

}  // namespace orlix::bridge

#include "bridge/transport/CheckedBytes.hpp"

#include <algorithm>
#include <cstring>

namespace orlix::bridge {

void CheckedBytes::dropSpaceIfEmpty() noexcept {
    if (begin_ == end_) {
        staged_.reset();
        begin_ = end_ = 0;
    }
}

boost::asio::mutable_buffer CheckedBytes::freeSpace() {
    if (!staged_) {
        staged_ = std::make_unique_for_overwrite<char[]>(kStagedSize);
    }
    // Only undecided bytes remain staged here (nothing was released, or all of it was taken).
    const std::size_t kept = end_ - begin_;
    std::memmove(staged_.get(), staged_.get() + begin_, kept);
    begin_ = 0;
    end_ = kept;
    return {staged_.get() + end_, kStagedSize - end_};
}

void CheckedBytes::arrived(std::size_t count) noexcept {
    end_ += count;
    released_ = rules_.inspect(staged_.get() + begin_, end_ - begin_);
}

bool CheckedBytes::stageEarlyBytes() {
    if (earlyTaken_ == early_.size()) {
        return false;
    }
    const auto space = freeSpace();
    const std::size_t count = std::min(space.size(), early_.size() - earlyTaken_);
    std::memcpy(space.data(), early_.data() + earlyTaken_, count);
    earlyTaken_ += count;
    if (earlyTaken_ == early_.size()) {
        std::string().swap(early_);
        earlyTaken_ = 0;
    }
    arrived(count);
    return true;
}

}  // namespace orlix::bridge

#include "bridge/transport/CheckedBytes.hpp"

#include <algorithm>
#include <cstring>

namespace orlix::bridge {

boost::asio::mutable_buffer CheckedBytes::freeSpace() noexcept {
    // Only undecided bytes remain staged here (nothing was released, or all of it was taken).
    const std::size_t kept = end_ - begin_;
    std::memmove(staged_.data(), staged_.data() + begin_, kept);
    begin_ = 0;
    end_ = kept;
    return {staged_.data() + end_, staged_.size() - end_};
}

void CheckedBytes::arrived(std::size_t count) noexcept {
    end_ += count;
    released_ = rules_.inspect(staged_.data() + begin_, end_ - begin_);
}

bool CheckedBytes::stageEarlyBytes() noexcept {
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

#pragma once

// The bytes a CheckedStream has read and not yet handed on, and the frame rules they pass:
// what is released has been checked; the rest (part of a frame header) waits for more. The
// bytes read with the upgrade request come first. Whatever the stream below.
//
// The staging space is taken when bytes are read and given back once every byte has been
// handed on, so that an idle page holds none of it while it waits for its next frame.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>

#include "bridge/transport/WebSocketRules.hpp"

namespace orlix::bridge {

class CheckedBytes {
  public:
    explicit CheckedBytes(std::string earlyBytes) : early_(std::move(earlyBytes)) {}

    // Bytes that may be handed on.
    std::size_t released() const noexcept { return released_; }
    // Nothing is staged, decided or not, and no early bytes wait.
    bool empty() const noexcept { return begin_ == end_ && earlyTaken_ == early_.size(); }
    // Gives the staging space back when nothing is staged.
    void dropSpaceIfEmpty() noexcept;
    // The space after what is staged, once staged bytes have moved to the front (taken
    // first when it was given back).
    boost::asio::mutable_buffer freeSpace();
    // `count` bytes arrived in freeSpace(): check them with what was undecided.
    void arrived(std::size_t count) noexcept;
    // Moves early bytes into freeSpace() as if they had arrived; false when none are left.
    bool stageEarlyBytes();
    // Copies released bytes into `buffers`; returns how many.
    template <class MutableBuffers>
    std::size_t release(const MutableBuffers& buffers) {
        const auto copied = boost::asio::buffer_copy(
            buffers, boost::asio::const_buffer(staged_.get() + begin_, released_));
        begin_ += copied;
        released_ -= copied;
        return copied;
    }

  private:
    static constexpr std::size_t kChunk = 8 * 1024;
    static constexpr std::size_t kStagedSize = kChunk + FrameRules::kMaxUndecided;

    FrameRules rules_;
    std::unique_ptr<char[]> staged_;  // kStagedSize bytes, or none while nothing is staged
    std::size_t begin_ = 0;           // first staged byte not yet handed on
    std::size_t released_ = 0;        // staged bytes from begin_ that may be handed on
    std::size_t end_ = 0;             // one past the last staged byte
    std::string early_;
    std::size_t earlyTaken_ = 0;
};

}  // namespace orlix::bridge

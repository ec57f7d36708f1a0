#pragma once

// The WebSocket rules the stream library leaves unchecked, for what a page sends.
//
// The library refuses most broken frames with close code 1002, but lets two through: a
// 64-bit payload length with its most significant bit set (it waits for that many bytes
// until the idle drop), and a close code of 5000 or above (it echoes the code). FrameRules
// watches the client's bytes before the library reads them and turns either into a frame
// the library itself refuses as a protocol error, so that the peer gets 1002 at once and
// the library keeps its own close sequence.
//
// Pure code, no I/O; one instance per connection, used by one thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orlix::bridge {

// A Sec-WebSocket-Key is the base64 text of 16 bytes: 22 digits and "==".
bool isValidWebSocketKey(std::string_view key) noexcept;

class FrameRules {
  public:
    // The most bytes a decision waits for: a full frame header (2 + 8 + 4) and a close code.
    static constexpr std::size_t kMaxUndecided = 16;

    // `data` holds every byte of the client's stream not yet released: what the last call
    // left undecided, then what has arrived since. May rewrite bytes in place, and returns
    // how many leading bytes are decided; the caller releases those and keeps the rest
    // (never more than kMaxUndecided) for the next call.
    std::size_t inspect(char* data, std::size_t size) noexcept;

    // True once a frame was rewritten; every later byte passes unchanged.
    bool violated() const noexcept { return violated_; }

  private:
    // The header at `data` (complete, `size` bytes) in its refused form when it breaks a rule.
    void enforce(unsigned char* header, std::size_t size) noexcept;

    std::uint64_t payloadLeft_ = 0;  // payload bytes of the current frame still to pass
    bool violated_ = false;
};

}  // namespace orlix::bridge

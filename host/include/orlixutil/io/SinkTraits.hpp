#pragma once

#include <cstdint>
#include <initializer_list>

// How a sink treats what a host function writes to it.
//
// A value type: built once by whoever sets up a request's output or error stream, read by the
// sink and by the command distributor when they write. Safe to copy between threads.
namespace orlixutil::io {

class SinkTraits {
  public:
    enum TraitFlags : unsigned {
        // Every write reaches the stream buffer and is flushed at once, so output is never held
        // back when a function fails part-way or the host stops.
        Unbuffered = 4,
        // The sink receives error output: when a host function fails, the command distributor
        // also writes the error's message to it, the way a console shows a failed command.
        ErrorChannel = 6,
    };

    SinkTraits() = default;
    // Throws std::invalid_argument for a value outside the flag range.
    SinkTraits(std::initializer_list<TraitFlags> flags);

    bool has(TraitFlags flag) const;
    SinkTraits& add(TraitFlags flag);

    friend bool operator==(const SinkTraits&, const SinkTraits&) = default;

  private:
    std::uint32_t mask_ = 0;
};

}  // namespace orlixutil::io

#pragma once

#include <memory>
#include <mutex>
#include <streambuf>
#include <string_view>

#include "orlixutil/io/SinkTraits.hpp"

// Where a host function's output or error text goes: a stream buffer and its traits.
//
// Made by RunOptions::createSink (or by the host VM for its console), carried by a request,
// written by the host function (on the main thread) and by the command distributor when it
// reports a failure. Writes are serialised by the sink's own mutex, so one sink may be shared by
// requests and threads.
//
// Lifetime: a sink made from a raw stream buffer does not own it; the buffer must outlive every
// request that carries the sink, including requests that are queued and never waited on. A sink
// made from a shared buffer keeps it alive.
namespace orlixutil::io {

class Sink {
  public:
    // Both throw std::invalid_argument for a null buffer.
    Sink(std::streambuf* buffer, SinkTraits traits);
    Sink(std::shared_ptr<std::streambuf> buffer, SinkTraits traits);

    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void write(std::string_view text);
    const SinkTraits& traits() const { return traits_; }

  private:
    std::shared_ptr<std::streambuf> owned_;
    std::streambuf* buffer_;
    SinkTraits traits_;
    std::mutex mutex_;
};

using SinkPtr = std::shared_ptr<Sink>;

}  // namespace orlixutil::io

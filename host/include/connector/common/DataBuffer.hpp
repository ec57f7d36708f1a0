#pragma once

// Bytes carried by a publication on the message bus, and an ostream that writes into them.
//
// Who calls it: publishers fill a DataBuffer (usually through DataBufferStream, e.g. a JSON
// value written with operator<<) and hand it to MessageService::publish; subscribers read the
// bytes from the JsonMessage they receive.
//
// Threads: plain values; one object is used by one thread at a time. A published buffer is
// shared read-only between the subscribers.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace connector::common {

class DataBuffer {
  public:
    DataBuffer() = default;
    explicit DataBuffer(std::string_view bytes);
    DataBuffer(const void* data, std::size_t size);

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

    void append(const void* data, std::size_t size);
    void clear() noexcept { bytes_.clear(); }

    // The bytes as a string (for UTF-8 text).
    std::string toString() const;

    friend bool operator==(const DataBuffer&, const DataBuffer&) = default;

  private:
    std::vector<std::uint8_t> bytes_;
};

// An ostream that appends what is written to it to a DataBuffer owned by the caller, which
// must outlive the stream.
class DataBufferStream : public std::ostream {
  public:
    explicit DataBufferStream(DataBuffer& target);
    DataBufferStream(const DataBufferStream&) = delete;
    DataBufferStream& operator=(const DataBufferStream&) = delete;

    DataBuffer& buffer() noexcept { return target_; }

  private:
    class Writer : public std::streambuf {
      public:
        explicit Writer(DataBuffer& target) : target_(target) {}

      protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char_type* s, std::streamsize n) override;

      private:
        DataBuffer& target_;
    };

    DataBuffer& target_;
    Writer writer_;
};

}  // namespace connector::common

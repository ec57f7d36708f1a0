/*
 * Appends raw bytes to a growable buffer and lets an ostream write straight into one. The stream's
 * Writer receives single characters in overflow() and runs of them in xsputn(), and both pass them
 * on to append() on the target.
 */
#include "connector/common/DataBuffer.hpp"

namespace connector::common {

DataBuffer::DataBuffer(std::string_view bytes) {
    append(bytes.data(), bytes.size());
}

DataBuffer::DataBuffer(const void* data, std::size_t size) {
    append(data, size);
}

void DataBuffer::append(const void* data, std::size_t size) {
    if (size == 0) {
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
}

std::string DataBuffer::toString() const {
    return std::string(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
}

DataBufferStream::DataBufferStream(DataBuffer& target)
    : std::ostream(nullptr), target_(target), writer_(target) {
    // The base starts with a null buffer because writer_ is constructed after it. Setting the
    // buffer here also clears the badbit that the null one caused.
    rdbuf(&writer_);
}

DataBufferStream::Writer::int_type DataBufferStream::Writer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    const char byte = traits_type::to_char_type(c);
    target_.append(&byte, 1);
    return c;
}

std::streamsize DataBufferStream::Writer::xsputn(const char_type* s, std::streamsize n) {
    if (n > 0) {
        target_.append(s, static_cast<std::size_t>(n));
    }
    return n;
}

}  // namespace connector::common

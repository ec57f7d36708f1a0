/*
 * Writes text to a stream buffer, one write at a time per sink, and flushes after each write if
 * the Unbuffered trait is set. The traits are bits of one 32-bit mask.
 */
#include "orlixutil/io/Sink.hpp"

#include <stdexcept>

namespace orlixutil::io {

SinkTraits::SinkTraits(std::initializer_list<TraitFlags> flags) {
    for (const TraitFlags flag : flags) {
        add(flag);
    }
}

bool SinkTraits::has(TraitFlags flag) const {
    // The range is tested first because shifting a 32-bit value by 32 or more is undefined. Such a
    // flag counts as not set here, whereas add() throws for it.
    return flag < 32 && (mask_ & (std::uint32_t{1} << flag)) != 0;
}

SinkTraits& SinkTraits::add(TraitFlags flag) {
    if (flag >= 32) {
        throw std::invalid_argument("unknown sink trait flag " + std::to_string(flag));
    }
    mask_ |= std::uint32_t{1} << flag;
    return *this;
}

Sink::Sink(std::streambuf* buffer, SinkTraits traits) : buffer_(buffer), traits_(traits) {
    if (buffer_ == nullptr) {
        throw std::invalid_argument("a sink needs a stream buffer");
    }
}

// buffer_ is read from owned_, so owned_ must be declared first.
Sink::Sink(std::shared_ptr<std::streambuf> buffer, SinkTraits traits)
    : owned_(std::move(buffer)), buffer_(owned_.get()), traits_(traits) {
    if (buffer_ == nullptr) {
        throw std::invalid_argument("a sink needs a stream buffer");
    }
}

void Sink::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    buffer_->sputn(text.data(), static_cast<std::streamsize>(text.size()));
    if (traits_.has(SinkTraits::Unbuffered)) {
        buffer_->pubsync();
    }
}

}  // namespace orlixutil::io

/*
 * Holds when a request is to be dequeued and where its errors go. The mode is checked in the
 * constructor and in the setter, so a value outside the enumeration throws and is not stored. The
 * stream setters wrap a buffer in a Sink, which borrows a raw pointer and shares a shared_ptr.
 */
#include "cmddistributor/RunOptions.hpp"

#include <stdexcept>
#include <string>

namespace cmddistributor {

namespace {
RunOptions::WhenToDequeue checked(RunOptions::WhenToDequeue mode) {
    // Without a default label, compilers can warn when a new enumerator is not handled here. A bad
    // value cast from an integer passes the switch and reaches the throw.
    switch (mode) {
        case RunOptions::WhenToDequeue::Immediately:
        case RunOptions::WhenToDequeue::InQueueOrder:
            return mode;
    }
    throw std::invalid_argument("unknown dequeue mode " + std::to_string(static_cast<int>(mode)));
}
}  // namespace

// The stand-in host's error reports name no exchange, so the id is not kept.
RunOptions::RunOptions(WhenToDequeue mode, std::optional<ustring> /*exchangeId*/)
    : mode_(checked(mode)) {}

void RunOptions::setDequeueMode(WhenToDequeue mode) {
    mode_ = checked(mode);
}

// The buffer is only borrowed and must outlive the sink. Null is refused by the Sink constructor.
void RunOptions::setErrStream(std::streambuf* buffer, orlixutil::io::SinkTraits traits) {
    setErrSink(createSink(buffer, traits));
}

void RunOptions::setErrStream(std::shared_ptr<std::streambuf> buffer,
                              orlixutil::io::SinkTraits traits) {
    setErrSink(createSink(std::move(buffer), traits));
}

orlixutil::io::SinkPtr RunOptions::createSink(std::streambuf* buffer,
                                              orlixutil::io::SinkTraits traits) {
    return std::make_shared<orlixutil::io::Sink>(buffer, traits);
}

orlixutil::io::SinkPtr RunOptions::createSink(std::shared_ptr<std::streambuf> buffer,
                                              orlixutil::io::SinkTraits traits) {
    return std::make_shared<orlixutil::io::Sink>(std::move(buffer), traits);
}

}  // namespace cmddistributor

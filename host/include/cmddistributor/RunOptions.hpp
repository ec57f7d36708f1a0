#pragma once

#include <memory>
#include <optional>
#include <streambuf>

#include "fl/ustring.hpp"
#include "orlixutil/cmddistributor/WhenToDequeue.hpp"
#include "orlixutil/io/Sink.hpp"

// How a request is to be run: when it is dequeued, and where its output and error text go.
//
// A value the caller builds on its own thread and passes to CmdDistributor::enqueueWithFuture
// (which copies what it needs). The sinks start out null; ovm::OVM::getOutSink / getErrSink
// adapt them (a null sink becomes the VM's console) and the caller writes the result back.
namespace cmddistributor {

class RunOptions {
  public:
    using WhenToDequeue = orlixutil::cmddistributor::WhenToDequeue;

    RunOptions() = default;
    // `exchangeId` names the exchange the request belongs to in the host's error reports.
    // Both throw std::invalid_argument for a dequeue mode the host does not know.
    RunOptions(WhenToDequeue mode, std::optional<ustring> exchangeId);

    WhenToDequeue getDequeueMode() const { return mode_; }
    void setDequeueMode(WhenToDequeue mode);

    const orlixutil::io::SinkPtr& getOutSink() const { return out_; }
    const orlixutil::io::SinkPtr& getErrSink() const { return err_; }
    void setOutSink(orlixutil::io::SinkPtr sink) { out_ = std::move(sink); }
    void setErrSink(orlixutil::io::SinkPtr sink) { err_ = std::move(sink); }

    // Makes a sink of `buffer` and installs it as the error sink. The raw-pointer form does not
    // own the buffer: it must outlive every request given these options, including requests
    // never waited on; the shared form keeps the buffer alive.
    void setErrStream(std::streambuf* buffer, orlixutil::io::SinkTraits traits);
    void setErrStream(std::shared_ptr<std::streambuf> buffer, orlixutil::io::SinkTraits traits);

    // Throw std::invalid_argument for a null buffer.
    static orlixutil::io::SinkPtr createSink(std::streambuf* buffer,
                                             orlixutil::io::SinkTraits traits);
    static orlixutil::io::SinkPtr createSink(std::shared_ptr<std::streambuf> buffer,
                                             orlixutil::io::SinkTraits traits);

  private:
    WhenToDequeue mode_ = WhenToDequeue::Immediately;
    orlixutil::io::SinkPtr out_;
    orlixutil::io::SinkPtr err_;
};

}  // namespace cmddistributor

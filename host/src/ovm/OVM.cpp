/*
 * Provides the single local VM of the process: a function registry, a distributor that runs the
 * registered functions on the main thread, and console sinks for callers that bring none. The
 * default distributor shares the VM's registry, so a function defined through functions() is
 * visible to later requests. The distributor can be replaced at run time under the mutex, while
 * the registry stays the same for the VM's life.
 */
#include "ovm/OVM.hpp"

#include <iostream>
#include <mutex>

#include "services/io/OrlixNoOutputStreamBuffer.hpp"

namespace ovm {

namespace {

using orlixutil::io::Sink;
using orlixutil::io::SinkPtr;
using orlixutil::io::SinkTraits;

// A console sink on the stream's current buffer; a stream without one discards.
SinkPtr consoleSink(std::ostream& stream, SinkTraits traits) {
    // The sink borrows the buffer that the stream has at this moment. The buffer must outlive the
    // sink, and a later rdbuf() change on the stream does not affect it.
    if (std::streambuf* buffer = stream.rdbuf()) {
        return std::make_shared<Sink>(buffer, traits);
    }
    return std::make_shared<Sink>(std::make_shared<services::io::OrlixNoOutputStreamBuffer>(),
                                  traits);
}

class LocalOVM final : public OVM {
  public:
    // functions_ must be declared before distributor_, whose initializer reads it.
    LocalOVM()
        : functions_(std::make_shared<HostFunctionRegistry>())
        , distributor_(cmddistributor::makeMainThreadCmdDistributor(functions_)) {}

    std::shared_ptr<cmddistributor::CmdDistributor> getCmdDistributor() const override {
        std::lock_guard lock(mutex_);
        return distributor_;
    }

    void setCmdDistributor(std::shared_ptr<cmddistributor::CmdDistributor> distributor) override {
        std::lock_guard lock(mutex_);
        // After the swap the parameter holds the old distributor. It is destroyed after the lock
        // is released, so its destructor does not run under the mutex.
        distributor_.swap(distributor);
    }

    HostFunctionRegistry& functions() override { return *functions_; }

    SinkPtr getOutSink(SinkPtr requested) const override {
        return requested ? requested : consoleSink(std::cout, {});
    }

    SinkPtr getErrSink(SinkPtr requested) const override {
        return requested
                   ? requested
                   : consoleSink(std::cerr, {SinkTraits::Unbuffered, SinkTraits::ErrorChannel});
    }

  private:
    const std::shared_ptr<HostFunctionRegistry> functions_;
    mutable std::mutex mutex_;
    std::shared_ptr<cmddistributor::CmdDistributor> distributor_;
};

}  // namespace

std::shared_ptr<OVM> Factory::getCurrentLocalOVM() {
    // Never destroyed: module code may reach the VM from exit-time notifications.
    static auto* const vm = new std::shared_ptr<OVM>(std::make_shared<LocalOVM>());
    return *vm;
}

}  // namespace ovm

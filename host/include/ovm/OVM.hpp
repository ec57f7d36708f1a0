#pragma once

#include <memory>

#include "cmddistributor/CmdDistributor.hpp"
#include "orlixutil/io/Sink.hpp"
#include "ovm/HostFunctionRegistry.hpp"

// The host's virtual machine: the place host functions live and run.
//
// One local VM per process, from ovm::Factory::getCurrentLocalOVM(). It owns the host-function
// registry and the command distributor that runs those functions on the main thread. Every
// member may be called from any thread.
namespace ovm {

class OVM {
  public:
    virtual ~OVM() = default;

    // The command distributor; empty while the VM has none (see setCmdDistributor), in which
    // case nothing can be run and callers report that themselves.
    virtual std::shared_ptr<cmddistributor::CmdDistributor> getCmdDistributor() const = 0;
    // Replaces the distributor; null leaves the VM without one. For the program's start-up and
    // for tests of callers that must cope with none.
    virtual void setCmdDistributor(std::shared_ptr<cmddistributor::CmdDistributor> distributor) = 0;

    virtual HostFunctionRegistry& functions() = 0;

    // Adapt a request's sinks to this VM: a sink passed in is kept; a null one becomes the VM's
    // console (standard output; standard error, unbuffered and marked as the error channel).
    virtual orlixutil::io::SinkPtr getOutSink(orlixutil::io::SinkPtr requested) const = 0;
    virtual orlixutil::io::SinkPtr getErrSink(orlixutil::io::SinkPtr requested) const = 0;
};

class Factory {
  public:
    // The process's local VM, made on first use with a main-thread command distributor.
    static std::shared_ptr<OVM> getCurrentLocalOVM();
};

}  // namespace ovm

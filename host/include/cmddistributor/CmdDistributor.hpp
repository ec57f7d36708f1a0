#pragma once

#include <memory>

#include "cmddistributor/FEvalCmdRequest.hpp"
#include "cmddistributor/RunOptions.hpp"
#include "ovm/Future.hpp"
#include "ovm/HostFunctionRegistry.hpp"

// Runs host functions by name on the host's main thread.
//
// enqueueWithFuture may be called from any thread. The request is run on the main thread (when,
// see WhenToDequeue): the function is looked up in the host-function registry and called with the
// request's inputs and sinks. The returned future completes with no value when the function
// returned, or holds a cmddistributor::RuntimeException when it failed
// (status::FunctionFailed, with the error's message), when no function of that name is defined
// (status::NotRun), or when the host stopped before the request ran (status::NotRun); it never
// stays pending once the host has stopped. A wait on the future from the main thread keeps
// running main-thread tasks (see ovm::Future), so the main thread may wait for a request it
// issued.
namespace cmddistributor {

class CmdDistributor {
  public:
    virtual ~CmdDistributor() = default;

    // Throws std::invalid_argument for a null request ("request cannot be null.") or one without
    // an invocation payload ("request must contain an IIP.").
    virtual ovm::Future<void> enqueueWithFuture(std::shared_ptr<CmdRequest> request,
                                                const RunOptions& options) = 0;
};

// A distributor that runs the functions of `functions` on the host's main thread.
std::shared_ptr<CmdDistributor> makeMainThreadCmdDistributor(
    std::shared_ptr<ovm::HostFunctionRegistry> functions);

}  // namespace cmddistributor

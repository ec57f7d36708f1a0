/*
 * Queues a call of a named host function, with an optional text argument, on the current local
 * OVM's CmdDistributor. enqueue() prepares the run options, builds a request carrying the same
 * sinks and returns its future, which callHostFunction() either waits on or lets go. A missing
 * distributor comes back as a failed future, not as a throw from enqueue().
 */
#include "HostFunctionCall.hpp"

#include <memory>
#include <tuple>
#include <utility>

#include "cmddistributor/CmdDistributor.hpp"
#include "cmddistributor/FEvalCmdRequest.hpp"
#include "cmddistributor/RunOptions.hpp"
#include "cmddistributor/RuntimeException.hpp"
#include "orlixutil/cmddistributor/detail/VariadicFEvalType.hpp"
#include "orlixutil/io/SinkTraits.hpp"
#include "ovm/Future.hpp"
#include "ovm/OVM.hpp"
#include "services/io/OrlixNoOutputStreamBuffer.hpp"

namespace dashboard {

namespace {

// Reported with the request so that the host's error reports name the caller.
constexpr const char* requestOrigin = "src/UiService";

using NoInputRequest = cmddistributor::FEvalCmdRequest<void, void>;
using TextInputRequest = cmddistributor::FEvalCmdRequest<
    orlixutil::cmddistributor::detail::VariadicFEvalType<std::tuple<std::string>>, void>;

ovm::Future<void> enqueue(const std::string& functionName, std::optional<std::string> input) {
    cmddistributor::RunOptions options;
    options.setDequeueMode(orlixutil::cmddistributor::WhenToDequeue::InQueueOrder);
    // Shared, so the discarding buffer outlives a request that runs after its caller returned.
    options.setErrStream(std::make_shared<services::io::OrlixNoOutputStreamBuffer>(),
                         orlixutil::io::SinkTraits{orlixutil::io::SinkTraits::Unbuffered,
                                                   orlixutil::io::SinkTraits::ErrorChannel});

    const std::shared_ptr<ovm::OVM> vm = ovm::Factory::getCurrentLocalOVM();
    // A null OVM gives a null distributor, so the one check below covers both and vm can be
    // dereferenced after it.
    std::shared_ptr<cmddistributor::CmdDistributor> distributor =
        vm ? vm->getCmdDistributor() : nullptr;
    if (!distributor) {
        return ovm::makeExceptionalFuture<void>(cmddistributor::RuntimeException(
            cmddistributor::status::NotRun, "No CmdDistributor available"));
    }

    // The sinks the OVM returns replace those in the options before the request is built, because
    // the request copies them from there and the options are also passed to the queue.
    options.setOutSink(vm->getOutSink(options.getOutSink()));
    options.setErrSink(vm->getErrSink(options.getErrSink()));

    std::shared_ptr<cmddistributor::CmdRequest> request;
    // Tests presence, not content: an empty string still calls the function with one argument,
    // while nullopt calls it with none.
    if (input) {
        request = std::make_shared<TextInputRequest>(
            functionName, std::make_tuple(std::move(*input)), 0, options.getOutSink(),
            options.getErrSink(), requestOrigin);
    } else {
        request = std::make_shared<NoInputRequest>(functionName, 0, options.getOutSink(),
                                                   options.getErrSink(), requestOrigin);
    }
    return distributor->enqueueWithFuture(std::move(request), options);
}

}  // namespace

void callHostFunction(const std::string& functionName, std::optional<std::string> input,
                      bool wait) {
    ovm::Future<void> future = enqueue(functionName, std::move(input));
    if (wait) {
        // Rethrows the failure held by the future, such as NotRun when there is no distributor; a
        // caller that does not wait never learns of it.
        future.get();
    }
    // Not waiting: the future is dropped here; the queued request runs regardless.
}

}  // namespace dashboard

/*
 * Runs host functions by name on the main thread and reports each outcome through a future.
 * enqueueWithFuture wraps the request in a PendingRequest, which runs at once if the caller asks
 * for that on the main thread, and is posted to that thread otherwise. The run looks the function
 * up in the registry and turns its return or exception into an IIPResult, which complete() passes
 * to the promise. A request dropped before it ran is completed by its destructor instead.
 */
#include "cmddistributor/CmdDistributor.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "cmddistributor/IIPResult.hpp"
#include "orlix/host/MainThread.hpp"
#include "runtime/HostLog.hpp"

namespace cmddistributor {

namespace {

using orlixutil::io::SinkTraits;

// One enqueued request, from enqueue until its future is complete. It lives in the main-thread
// task that runs it; if the host drops that task (it stopped, or refused the post), destroying
// the request completes the future with an error, so no waiter is left hanging.
class PendingRequest {
  public:
    PendingRequest(std::shared_ptr<CmdRequest> request,
                   std::shared_ptr<ovm::HostFunctionRegistry> functions)
        : request_(std::move(request)), functions_(std::move(functions)) {}

    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    ~PendingRequest() {
        if (!completed_) {
            complete(IIPResult::failure(RuntimeException(
                status::NotRun, "The host stopped before '" + functionName() + "' could run.",
                "orlix:cmddistributor:hostStopped")));
        }
    }

    // To be called once per request: a second get_future() on the same promise throws.
    boost::future<void> future() { return promise_.get_future(); }

    void run() { complete(call()); }

  private:
    const std::string& functionName() const { return request_->getIIP()->functionName(); }

    IIPResult call() {
        const auto& iip = *request_->getIIP();
        // The lookup happens when the request runs, not when it is enqueued, so a function defined
        // in between is found. The registry returns a copy, which keeps the function alive even if
        // it is undefined during the call.
        const ovm::HostFunction function = functions_->find(iip.functionName());
        if (!function) {
            return fail(RuntimeException(status::NotRun,
                                         "Undefined function '" + iip.functionName() + "'.",
                                         "orlix:cmddistributor:undefinedFunction"));
        }
        // RuntimeException has to be caught first. It derives from std::runtime_error, so the
        // std::exception handler would take it too and keep only its message, losing its status
        // and identifier.
        try {
            function(ovm::HostCall(iip.functionName(), iip.inputs(), iip.outputCount(),
                                   request_->getOutSink(), request_->getErrSink()));
            return IIPResult::success();
        } catch (const RuntimeException& error) {
            return fail(error);
        } catch (const std::exception& error) {
            return fail(RuntimeException(status::FunctionFailed, error.what()));
        } catch (...) {
            return fail(
                RuntimeException(status::FunctionFailed,
                                 "'" + iip.functionName() + "' failed with an unknown error."));
        }
    }

    // Shows the failure on the request's error channel, as a console would.
    IIPResult fail(RuntimeException error) {
        const auto& sink = request_->getErrSink();
        // A sink without the ErrorChannel trait gets no text; the failure then reaches the caller
        // through the future alone.
        if (sink && sink->traits().has(SinkTraits::ErrorChannel)) {
            try {
                sink->write("Error in " + functionName() + ": " + error.getMessage() + "\n");
            } catch (const std::exception& writeError) {
                // A failed write is logged and not rethrown, so the future still carries the
                // function's own error.
                orlix::host::detail::logHostError(
                    "cmddistributor",
                    std::string("writing to an error sink failed: ") + writeError.what());
            }
        }
        return IIPResult::failure(std::move(error));
    }

    // The flag is set first so that the destructor does not complete the promise a second time. A
    // RuntimeException thrown by extractResult becomes the future's exception; without one, the
    // future just becomes ready.
    void complete(const IIPResult& result) {
        completed_ = true;
        try {
            result.extractResult();
            promise_.set_value();
        } catch (const RuntimeException& error) {
            promise_.set_exception(boost::copy_exception(error));
        }
        // A main-thread wait on another thread's behalf notices at once.
        orlix::host::MainThread::instance().wake();
    }

    std::shared_ptr<CmdRequest> request_;
    std::shared_ptr<ovm::HostFunctionRegistry> functions_;
    boost::promise<void> promise_;
    bool completed_ = false;
};

class MainThreadCmdDistributor final : public CmdDistributor {
  public:
    explicit MainThreadCmdDistributor(std::shared_ptr<ovm::HostFunctionRegistry> functions)
        : functions_(std::move(functions)) {}

    ovm::Future<void> enqueueWithFuture(std::shared_ptr<CmdRequest> request,
                                        const RunOptions& options) override {
        if (!request) {
            throw std::invalid_argument("request cannot be null.");
        }
        if (!request->getIIP()) {
            throw std::invalid_argument("request must contain an IIP.");
        }
        auto pending = std::make_shared<PendingRequest>(std::move(request), functions_);
        // Has to come before the post below, which moves pending into the task.
        ovm::Future<void> future(pending->future());
        auto& mainThread = orlix::host::MainThread::instance();
        // Immediately has an effect only on the main thread, where the function has finished and
        // the future is complete before this method returns. From another thread the request is
        // posted, as with InQueueOrder.
        if (options.getDequeueMode() == RunOptions::WhenToDequeue::Immediately &&
            mainThread.isMainThread()) {
            pending->run();
        } else {
            // Refused when the host has stopped: `pending` dies with the task and fails the
            // future.
            mainThread.post([pending = std::move(pending)] { pending->run(); });
        }
        return future;
    }

  private:
    std::shared_ptr<ovm::HostFunctionRegistry> functions_;
};

}  // namespace

std::shared_ptr<CmdDistributor> makeMainThreadCmdDistributor(
    std::shared_ptr<ovm::HostFunctionRegistry> functions) {
    if (!functions) {
        throw std::invalid_argument("a command distributor needs a host-function registry");
    }
    return std::make_shared<MainThreadCmdDistributor>(std::move(functions));
}

}  // namespace cmddistributor

#include "alm/IServiceConnector.hpp"

#include <atomic>
#include <utility>

#include "alm/JsonTextWriter.hpp"
#include "alm/OperationStatus.hpp"
#include "alm/ProjectExceptions.hpp"
#include "foundation/core/except/Exception.hpp"
#include "orlix/host/MainThread.hpp"
#include "orlix/host/WorkerPool.hpp"
#include "runtime/HostLog.hpp"

namespace alm {

namespace {

using foundation::core::except::Exception;
using foundation::core::except::MessageCatalog;

const bool catalogTexts = [] {
    MessageCatalog::add("alm:project_except", "OperationCancelled", "The operation was cancelled.");
    MessageCatalog::add("alm:project_except", "HostStopping", "The host is stopping.");
    MessageCatalog::add("alm:project_except", "ServiceCallNotRun",
                        "The service call '{0}' was not run: the service is unavailable or the "
                        "host is stopping.");
    MessageCatalog::add("alm:project_except", "InvalidServiceArgumentValue",
                        "The service call argument '{0}' is not valid: {1}");
    return true;
}();

// Why a call whose operation is cancelled ends: the host stopping, or a cancellation.
std::exception_ptr cancelledError(const OperationStatus& operation) {
    if (operation.isStopping()) {
        return std::make_exception_ptr(
            Exception<project_except::HostStopping>(project_except::HostStopping()));
    }
    return std::make_exception_ptr(
        Exception<project_except::OperationCancelled>(project_except::OperationCancelled()));
}

std::exception_ptr notRunError(const std::string& name) {
    return std::make_exception_ptr(
        Exception<project_except::ServiceCallNotRun>(project_except::ServiceCallNotRun(name)));
}

// One call's answer. It answers the caller exactly once: through answer(), or, if every copy of
// the callback that the scheduling made is destroyed unrun (a dropped task), from the destructor
// with ServiceCallNotRun.
// It also holds the call's name and, when its caller shares them, its arguments, so that the
// task that runs the call need not copy them (see scheduleOn()).
class PendingCall {
  public:
    PendingCall(std::string name, std::shared_ptr<const JsonType> args,
                IServiceConnector::ServiceCallback callback,
                std::shared_ptr<OperationStatus> operation)
        : name_(std::move(name))
        , args_(std::move(args))
        , callback_(std::move(callback))
        , operation_(std::move(operation)) {}

    const std::string& name() const { return name_; }
    // The shared arguments; null when the caller lent them for the scheduling only.
    const JsonType* args() const { return args_.get(); }

    ~PendingCall() {
        if (!answered_.load()) {
            answer({{}, notRunError(name_)});
        }
    }

    void answer(IServiceConnector::ServiceResponse&& response) noexcept {
        if (answered_.exchange(true)) {
            return;
        }
        // Finished before the callback: a cancellation arriving now has nothing left to stop.
        if (operation_) {
            operation_->markFinished();
        }
        if (!callback_) {
            return;
        }
        try {
            callback_(std::move(response));
        } catch (const std::exception& e) {
            orlix::host::detail::logHostError(
                "alm", std::string("service call callback of '") + name_ + "' threw: " + e.what());
        } catch (...) {
            orlix::host::detail::logHostError(
                "alm", "service call callback of '" + name_ + "' threw a non-standard exception");
        }
        callback_ = nullptr;  // release what it captured on the answering thread
    }

  private:
    const std::string name_;
    const std::shared_ptr<const JsonType> args_;
    IServiceConnector::ServiceCallback callback_;
    std::shared_ptr<OperationStatus> operation_;
    std::atomic<bool> answered_{false};
};

// The callback serviceCall() hands to the scheduling: it answers through the one-shot handle.
struct AnswerOnce {
    std::shared_ptr<PendingCall> pending;
    void operator()(IServiceConnector::ServiceResponse&& response) const {
        pending->answer(std::move(response));
    }
};

// The pending call whose name and arguments these are, when `callback` is serviceCall()'s
// own, handed on unchanged with them; null otherwise.
const PendingCall* holderOf(const IServiceConnector::ServiceCallback& callback,
                            const std::string& name, const JsonType& args) {
    const auto* once = callback.target<AnswerOnce>();
    if (once == nullptr || &once->pending->name() != &name || once->pending->args() != &args) {
        return nullptr;
    }
    return once->pending.get();
}

// Runs the call on the current thread and answers `callback`.
void runCall(const std::shared_ptr<IServiceConnector>& self, const std::string& name,
             const JsonType& args, const IServiceConnector::ServiceCallback& callback,
             const std::shared_ptr<OperationStatus>& operation) {
    IServiceConnector::ServiceResponse response;
    if (!self) {
        response.error = notRunError(name);
    } else if (operation && operation->isCancelled()) {
        response.error = cancelledError(*operation);
    } else {
        try {
            response.result = compactText(self->serviceCallImpl(name, args, operation));
        } catch (...) {
            response.error = std::current_exception();
        }
    }
    if (operation) {
        operation->markFinished();
    }
    if (callback) {
        callback(std::move(response));
    }
}

// Queues the call through `post` (onto the main thread or a lane of the worker pool). The task
// owns what it captures (init-captures, so that moving it copies nothing); a task the thread
// refuses or drops takes its callback with it, and serviceCall()'s one-shot handle inside that
// callback answers ServiceCallNotRun.
template <class Post>
void scheduleOn(const Post& post, std::shared_ptr<IServiceConnector> self, const std::string& name,
                const JsonType& args, IServiceConnector::ServiceCallback callback,
                std::shared_ptr<OperationStatus> operationStatus) {
    if (const PendingCall* pending = holderOf(callback, name, args)) {
        // The callback keeps the pending call, and so its name and arguments, alive.
        post([self = std::move(self), pending, callback = std::move(callback),
              operationStatus = std::move(operationStatus)] {
            runCall(self, pending->name(), *pending->args(), callback, operationStatus);
        });
        return;
    }
    post([self = std::move(self), name = std::string(name), args = JsonType(args),
          callback = std::move(callback), operationStatus = std::move(operationStatus)] {
        runCall(self, name, args, callback, operationStatus);
    });
}

// Starts a call (see serviceCall()); `sharedArgs`, when not null, is what `args` refers to.
void startCall(std::shared_ptr<IServiceConnector> connector, const std::string& name,
               const JsonType& args, std::shared_ptr<const JsonType> sharedArgs,
               IServiceConnector::ServiceCallback callback,
               std::shared_ptr<OperationStatus> operationStatus) noexcept {
    std::shared_ptr<PendingCall> pending;
    try {
        pending = std::make_shared<PendingCall>(name, std::move(sharedArgs), std::move(callback),
                                                operationStatus);
    } catch (...) {
        orlix::host::detail::logHostError("alm",
                                          "out of memory starting service call '" + name + "'");
        return;
    }
    if (!connector) {
        pending->answer({{}, notRunError(name)});
        return;
    }
    try {
        const PendingCall& call = *pending;
        IServiceConnector& target = *connector;
        // Its own name and arguments go on, so that the task can tell them (holderOf()).
        target.scheduleServiceCall(std::move(connector), call.name(),
                                   call.args() != nullptr ? *call.args() : args,
                                   AnswerOnce{pending}, std::move(operationStatus));
    } catch (...) {
        pending->answer({{}, std::current_exception()});
    }
    // If the scheduling dropped every copy of its callback, the pending call dies here and
    // answers ServiceCallNotRun; otherwise the copy inside the queued task keeps it alive.
}

}  // namespace

IServiceConnector::IServiceConnector() = default;
IServiceConnector::IServiceConnector(ustring projectPath) : projectPath_(std::move(projectPath)) {}
IServiceConnector::~IServiceConnector() = default;

void IServiceConnector::scheduleServiceCall(std::shared_ptr<IServiceConnector> self,
                                            const std::string& name, const JsonType& args,
                                            ServiceCallback callback,
                                            std::shared_ptr<OperationStatus> operationStatus) {
    scheduleOnAnyThread(std::move(self), name, args, std::move(callback),
                        std::move(operationStatus));
}

void IServiceConnector::addGenericEventListenerImpl() {}

void IServiceConnector::scheduleOnMainThread(std::shared_ptr<IServiceConnector> self,
                                             const std::string& name, const JsonType& args,
                                             ServiceCallback callback,
                                             std::shared_ptr<OperationStatus> operationStatus) {
    scheduleOn([](auto task) { return orlix::host::MainThread::instance().post(std::move(task)); },
               std::move(self), name, args, std::move(callback), std::move(operationStatus));
}

void IServiceConnector::scheduleOnAnyThread(std::shared_ptr<IServiceConnector> self,
                                            const std::string& name, const JsonType& args,
                                            ServiceCallback callback,
                                            std::shared_ptr<OperationStatus> operationStatus) {
    scheduleOn([](auto task) { return orlix::host::WorkerPool::instance().post(std::move(task)); },
               std::move(self), name, args, std::move(callback), std::move(operationStatus));
}

void IServiceConnector::scheduleOnLongWorkLane(std::shared_ptr<IServiceConnector> self,
                                               const std::string& name, const JsonType& args,
                                               ServiceCallback callback,
                                               std::shared_ptr<OperationStatus> operationStatus,
                                               const LanePlaceHandler& placed) {
    using orlix::host::WorkerPool;
    WorkerPool::PlaceHandler onPlace;
    if (placed) {
        onPlace = [&placed](const WorkerPool::Place& place) {
            placed(place.ticket, place.position);
        };
    }
    scheduleOn(
        [&onPlace](auto task) {
            return WorkerPool::instance().post(std::move(task), WorkerPool::Lane::LongWork,
                                               onPlace);
        },
        std::move(self), name, args, std::move(callback), std::move(operationStatus));
}

void IServiceConnector::serviceCall(std::shared_ptr<IServiceConnector> connector,
                                    const std::string& name, const JsonType& args,
                                    ServiceCallback callback,
                                    std::shared_ptr<OperationStatus> operationStatus) noexcept {
    startCall(std::move(connector), name, args, nullptr, std::move(callback),
              std::move(operationStatus));
}

void IServiceConnector::serviceCallShared(
    std::shared_ptr<IServiceConnector> connector, const std::string& name,
    std::shared_ptr<const JsonType> args, ServiceCallback callback,
    std::shared_ptr<OperationStatus> operationStatus) noexcept {
    if (!args) {
        startCall(std::move(connector), name, JsonType(), nullptr, std::move(callback),
                  std::move(operationStatus));
        return;
    }
    const JsonType& lent = *args;
    startCall(std::move(connector), name, lent, std::move(args), std::move(callback),
              std::move(operationStatus));
}

JsonType IServiceConnector::serviceCall(const std::string& name, const JsonType& args,
                                        std::shared_ptr<OperationStatus> operationStatus) {
    struct FinishOnExit {
        OperationStatus* operation;
        ~FinishOnExit() {
            if (operation) {
                operation->markFinished();
            }
        }
    } finish{operationStatus.get()};
    if (operationStatus && operationStatus->isCancelled()) {
        std::rethrow_exception(cancelledError(*operationStatus));
    }
    return serviceCallImpl(name, args, operationStatus);
}

boost::signals2::connection IServiceConnector::onAny(const GenericEventHandler& handler) {
    addGenericEventListenerImpl();
    return genericEvents_.connect(handler);
}

void IServiceConnector::emitGenericEvent(const ustring& name, JsonType payload) {
    genericEvents_(name, projectPath_, payload);
}

}  // namespace alm

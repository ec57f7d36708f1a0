#pragma once

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "alm/JsonType.hpp"
#include "fl/ustring.hpp"

// A named backend service that answers calls with JSON arguments and raises generic events.
//
// Backend services (the project factory and observer, the project-scoped services) and the
// module's own services derive from this class. Callers start a call with the static
// serviceCall(); the connector's scheduleServiceCall() chooses the thread it runs on (by default
// the worker pool; scheduleOnMainThread() puts it on the host's main thread); that thread runs
// serviceCallImpl() and hands the outcome to the caller's callback exactly once:
//
//   - success: ServiceResponse::result holds the reply as compact JSON text (no spaces);
//   - an exception escaped serviceCallImpl(): ServiceResponse::error holds it;
//   - the call's operation was cancelled before the call started: error holds an
//     alm::project_except::OperationCancelled host exception (HostStopping when the host's stop
//     cancelled it), and serviceCallImpl() never runs;
//   - the call could not be scheduled (host stopping, a task dropped unrun, a null connector):
//     error holds an alm::project_except::ServiceCallNotRun host exception.
//
// The callback never runs on the stack of serviceCall() itself except in the last case when
// scheduling is refused there; it runs on the thread that ran the call. An exception thrown by
// the callback is caught and logged by the host.
//
// Generic events: onAny() connects a handler to every event of this service; emitGenericEvent()
// calls the connected handlers on the emitting thread, in connection order, with the event name,
// the service's project path (empty for services that belong to no project) and the payload.
// All handlers of one emission see the same payload object, so a handler may add to it. An
// exception thrown by a handler stops the emission and passes to the emitter.
//
// Thread safety: every member may be called from any thread. serviceCallImpl() of one connector
// may run on several threads at once unless its scheduling confines it to the main thread.
//
// The class has no enable_shared_from_this: derived classes often have another shareable base,
// so the framework passes the owning pointer (`self`) explicitly.
namespace alm {

class OperationStatus;

class IServiceConnector {
  public:
    struct ServiceResponse {
        std::string result;
        std::exception_ptr error;
    };
    using ServiceCallback = std::function<void(ServiceResponse&&)>;
    using GenericEventHandler = std::function<void(const ustring& eventName,
                                                   const ustring& projectPath, JsonType& payload)>;

    IServiceConnector();
    virtual ~IServiceConnector();
    IServiceConnector(const IServiceConnector&) = delete;
    IServiceConnector& operator=(const IServiceConnector&) = delete;

    // The service's name, e.g. u"ProjectService".
    virtual ustring getServiceConnectorID() const = 0;

    // Runs one call; returns the reply, throws on failure. `operationStatus` may be null; a
    // long-running call should poll it and stop when it is cancelled.
    virtual JsonType serviceCallImpl(const std::string& name, const JsonType& args,
                                     std::shared_ptr<OperationStatus> operationStatus) = 0;

    // Chooses where a call runs; the default is scheduleOnAnyThread(). An override hands its
    // arguments on to one of the schedule* functions. Must not throw.
    virtual void scheduleServiceCall(std::shared_ptr<IServiceConnector> self,
                                     const std::string& name, const JsonType& args,
                                     ServiceCallback callback,
                                     std::shared_ptr<OperationStatus> operationStatus);

    // Called by onAny() before it connects a handler, so that a service can start producing
    // events lazily. The default does nothing.
    virtual void addGenericEventListenerImpl();

    // Starts a call on `connector` (see above). Never throws; `callback` may be empty (the
    // outcome is then dropped); `operationStatus` may be null.
    static void serviceCall(std::shared_ptr<IServiceConnector> connector, const std::string& name,
                            const JsonType& args, ServiceCallback callback,
                            std::shared_ptr<OperationStatus> operationStatus) noexcept;
    // The same with arguments the caller shares (null: JSON null): a queued call keeps them
    // rather than a copy of its own when the connector's scheduling hands them on unchanged,
    // as the schedule* functions below receive them.
    static void serviceCallShared(std::shared_ptr<IServiceConnector> connector,
                                  const std::string& name, std::shared_ptr<const JsonType> args,
                                  ServiceCallback callback,
                                  std::shared_ptr<OperationStatus> operationStatus) noexcept;

    // Runs serviceCallImpl() on the calling thread and returns its reply; its exceptions pass
    // to the caller. A cancelled `operationStatus` raises OperationCancelled (or HostStopping)
    // without running.
    JsonType serviceCall(const std::string& name, const JsonType& args,
                         std::shared_ptr<OperationStatus> operationStatus = nullptr);

    boost::signals2::connection onAny(const GenericEventHandler& handler);
    void emitGenericEvent(const ustring& name, JsonType payload);

    // The folder of the project this service belongs to; empty for project-independent ones.
    const ustring& getServiceProjectPath() const { return projectPath_; }

    // The places a call can run, for scheduleServiceCall() overrides. A task the thread refuses
    // (host stopping) or drops is destroyed with the callback it holds; the callback that
    // serviceCall() handed to scheduleServiceCall() then answers ServiceCallNotRun. The long-work
    // lane is "any thread" too, kept for calls that may run long, so that they never hold up
    // the short calls and cancellations of the general lane.
    void scheduleOnMainThread(std::shared_ptr<IServiceConnector> self, const std::string& name,
                              const JsonType& args, ServiceCallback callback,
                              std::shared_ptr<OperationStatus> operationStatus);
    void scheduleOnAnyThread(std::shared_ptr<IServiceConnector> self, const std::string& name,
                             const JsonType& args, ServiceCallback callback,
                             std::shared_ptr<OperationStatus> operationStatus);
    // `placed`, when given, learns where the call stands in the lane's line (its ticket, and
    // its place behind busy workers: 0 when a worker is free for it) before a worker can take
    // it; it runs under the pool's lock (orlix/host/WorkerPool.hpp, post()).
    using LanePlaceHandler = std::function<void(std::uint64_t ticket, std::size_t position)>;
    void scheduleOnLongWorkLane(std::shared_ptr<IServiceConnector> self, const std::string& name,
                                const JsonType& args, ServiceCallback callback,
                                std::shared_ptr<OperationStatus> operationStatus,
                                const LanePlaceHandler& placed = {});

  protected:
    // For project-scoped services: the path handed to generic event handlers.
    explicit IServiceConnector(ustring projectPath);

  private:
    using GenericEventSignal =
        boost::signals2::signal<void(const ustring&, const ustring&, JsonType&)>;

    const ustring projectPath_;
    GenericEventSignal genericEvents_;
};

}  // namespace alm

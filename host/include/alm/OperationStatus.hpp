#pragma once

#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

// Host operations: a handle for one service call that may take long and may be cancelled.
//
// createOperationForService() makes an OperationStatus with a fresh random main id and makes it
// known (weakly) to the process-wide OperationManager, which can cancel it by id. The framework
// passes the handle to the call (IServiceConnector::serviceCall) and marks it finished when the
// call completes, which also removes it from the manager; the call itself may poll
// isCancelled() and report progress.
//
// Thread safety: every member of both classes may be called from any thread.
namespace alm {

class IServiceConnector;

class OperationStatus {
  public:
    // Use createOperationForService().
    OperationStatus(const boost::uuids::uuid& mainId, int kind, bool cancellable);
    OperationStatus(const OperationStatus&) = delete;
    OperationStatus& operator=(const OperationStatus&) = delete;

    const boost::uuids::uuid& getMainId() const { return mainId_; }

    bool isCancelled() const;
    bool isFinished() const;
    // Cancelled because the host is stopping (isCancelled() is then true as well).
    bool isStopping() const;

    // Marks the operation cancelled. True only when this call did so: false when the operation
    // is not cancellable, has finished, or was already cancelled.
    bool cancel();
    // Marks the operation cancelled because the host is stopping, cancellable or not. True
    // when it was unfinished and not yet so marked.
    bool cancelForStop();

    // Marks the call complete and forgets the operation in the OperationManager. Called by the
    // framework; repeated calls do nothing.
    void markFinished();

    // Progress of a long call, in percent (clamped to 0..100).
    void reportProgress(double percent);
    double getProgress() const;

  private:
    enum : unsigned { Cancelled = 1, Finished = 2, Stopping = 4 };

    const boost::uuids::uuid mainId_;
    const bool cancellable_;
    std::atomic<unsigned> state_{0};
    std::atomic<double> progress_{0.0};
};

// A new operation for a call on `connector` (which may be null). `kind` is accepted and not
// interpreted (the module passes 0); `cancellable` false makes
// OperationManager::cancelOperation() refuse it.
std::shared_ptr<OperationStatus> createOperationForService(
    std::shared_ptr<IServiceConnector> connector, int kind, bool cancellable);

class OperationManager {
  public:
    static std::shared_ptr<OperationManager> get();

    // Cancels the live, unfinished operation with this main id. True when it marked the
    // operation cancelled; false for an unknown, finished, released, non-cancellable or already
    // cancelled operation.
    bool cancelOperation(const boost::uuids::uuid& mainId);

    // The live operation with this id, or null.
    std::shared_ptr<OperationStatus> find(const boost::uuids::uuid& mainId) const;

    // How many operations are known and still alive.
    std::size_t size() const;

    // For the host's orderly stop: marks every live, unfinished operation cancelled because
    // the host is stopping (OperationStatus::cancelForStop()); a running call then ends with
    // alm:project_except:HostStopping, and one not yet started is answered with it. Returns
    // how many it marked.
    std::size_t cancelAllForStop();
    // Waits up to `timeout` until no live operation remains (each finished or released).
    // True when none remains. On the main thread the wait keeps running main-thread tasks, so
    // that calls queued there can end their operations.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

    // Framework use: createOperationForService() and OperationStatus::markFinished().
    void add(const std::shared_ptr<OperationStatus>& operation);
    void remove(const boost::uuids::uuid& mainId);

  private:
    std::size_t liveCount() const;  // with mutex_ held

    mutable std::mutex mutex_;
    std::condition_variable removed_;
    std::map<boost::uuids::uuid, std::weak_ptr<OperationStatus>> operations_;
};

}  // namespace alm

#include "alm/OperationStatus.hpp"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <vector>

#include "orlix/host/MainThread.hpp"

namespace alm {

// The kind is the caller's label for its own records; nothing in the host reads it.
OperationStatus::OperationStatus(const boost::uuids::uuid& mainId, int /*kind*/, bool cancellable)
    : mainId_(mainId), cancellable_(cancellable) {}

bool OperationStatus::isCancelled() const {
    return (state_.load() & Cancelled) != 0;
}

bool OperationStatus::isFinished() const {
    return (state_.load() & Finished) != 0;
}

bool OperationStatus::isStopping() const {
    return (state_.load() & Stopping) != 0;
}

bool OperationStatus::cancelForStop() {
    unsigned state = state_.load();
    while ((state & (Finished | Stopping)) == 0) {
        if (state_.compare_exchange_weak(state, state | Cancelled | Stopping)) {
            return true;
        }
    }
    return false;
}

bool OperationStatus::cancel() {
    if (!cancellable_) {
        return false;
    }
    unsigned state = state_.load();
    while (state == 0) {
        if (state_.compare_exchange_weak(state, Cancelled)) {
            return true;
        }
    }
    return false;
}

void OperationStatus::markFinished() {
    if ((state_.fetch_or(Finished) & Finished) == 0) {
        OperationManager::get()->remove(mainId_);
    }
}

void OperationStatus::reportProgress(double percent) {
    progress_.store(std::clamp(percent, 0.0, 100.0));
}

double OperationStatus::getProgress() const {
    return progress_.load();
}

std::shared_ptr<OperationStatus> createOperationForService(
    std::shared_ptr<IServiceConnector> /*connector*/, int kind, bool cancellable) {
    // random_generator seeds itself from the system's entropy source; one per thread keeps
    // generation lock-free.
    thread_local boost::uuids::random_generator generator;
    auto operation = std::make_shared<OperationStatus>(generator(), kind, cancellable);
    OperationManager::get()->add(operation);
    return operation;
}

std::shared_ptr<OperationManager> OperationManager::get() {
    static const auto instance = std::make_shared<OperationManager>();
    return instance;
}

bool OperationManager::cancelOperation(const boost::uuids::uuid& mainId) {
    std::shared_ptr<OperationStatus> operation = find(mainId);
    return operation && operation->cancel();
}

std::shared_ptr<OperationStatus> OperationManager::find(const boost::uuids::uuid& mainId) const {
    std::lock_guard lock(mutex_);
    const auto found = operations_.find(mainId);
    return found == operations_.end() ? nullptr : found->second.lock();
}

std::size_t OperationManager::size() const {
    std::lock_guard lock(mutex_);
    return liveCount();
}

std::size_t OperationManager::liveCount() const {
    return static_cast<std::size_t>(std::count_if(
        operations_.begin(), operations_.end(), [](const auto& e) { return !e.second.expired(); }));
}

std::size_t OperationManager::cancelAllForStop() {
    std::vector<std::shared_ptr<OperationStatus>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, weak] : operations_) {
            if (auto operation = weak.lock()) {
                live.push_back(std::move(operation));
            }
        }
    }
    // Marked outside the lock: the last reference may go here, and markFinished() takes it.
    std::size_t marked = 0;
    for (const auto& operation : live) {
        marked += operation->cancelForStop() ? 1 : 0;
    }
    return marked;
}

bool OperationManager::waitUntilIdle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // An operation released without finishing sends no notification, so the wait re-checks
    // every few milliseconds as well.
    constexpr auto slice = std::chrono::milliseconds(10);
    auto& mainThread = orlix::host::MainThread::instance();
    if (mainThread.isMainThread()) {
        // Calls queued on the main thread must run to end their operations: like every wait
        // there, this one keeps running main-thread tasks.
        return mainThread.runUntil([this] { return size() == 0; }, deadline, slice);
    }
    std::unique_lock lock(mutex_);
    while (liveCount() != 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        removed_.wait_for(lock,
                          std::min<std::chrono::steady_clock::duration>(slice, deadline - now));
    }
    return true;
}

void OperationManager::add(const std::shared_ptr<OperationStatus>& operation) {
    std::lock_guard lock(mutex_);
    // Operations released without ever finishing leave expired entries; drop them here so the
    // table stays as small as the set of live operations.
    std::erase_if(operations_, [](const auto& e) { return e.second.expired(); });
    operations_[operation->getMainId()] = operation;
}

void OperationManager::remove(const boost::uuids::uuid& mainId) {
    {
        std::lock_guard lock(mutex_);
        operations_.erase(mainId);
    }
    removed_.notify_all();
}

}  // namespace alm

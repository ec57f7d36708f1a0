#include "foundation/spf/Future.hpp"

#include "orlix/host/MainThread.hpp"

namespace foundation::spf::detail {

namespace {

using orlix::host::MainThread;

// How long one nested main-thread loop runs before it re-checks that the queue is still open.
constexpr auto kPumpSlice = std::chrono::milliseconds(200);

bool lockedReady(std::mutex& mutex, const std::function<bool()>& ready) {
    std::lock_guard lock(mutex);
    return ready();
}

}  // namespace

void waitUntilReady(std::mutex& mutex, std::condition_variable& changed,
                    const std::function<bool()>& ready) {
    auto& mainThread = MainThread::instance();
    if (mainThread.isMainThread()) {
        const auto done = [&] { return lockedReady(mutex, ready); };
        while (!mainThread.isStopped()) {
            if (mainThread.runUntil(done, MainThread::Clock::now() + kPumpSlice)) {
                return;
            }
        }
        // The main-thread queue was closed while waiting: nothing runs there any more, so
        // fall back to a plain blocking wait.
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, ready);
}

bool waitUntilReady(std::mutex& mutex, std::condition_variable& changed,
                    const std::function<bool()>& ready,
                    std::chrono::steady_clock::time_point deadline) {
    auto& mainThread = MainThread::instance();
    if (mainThread.isMainThread()) {
        const auto done = [&] { return lockedReady(mutex, ready); };
        if (mainThread.runUntil(done, deadline)) {
            return true;
        }
    }
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline, ready);
}

void wakeMainThread() noexcept {
    MainThread::instance().wake();
}

bool onMainThread() noexcept {
    return MainThread::instance().isMainThread();
}

}  // namespace foundation::spf::detail

/*
 * Starts and stops the host's subsystems in a fixed order. One atomic flag makes a repeated start
 * or stop return without effect, and the thread that calls start becomes the main thread.
 */
#include "orlix/host/Runtime.hpp"

#include <atomic>

#include "Subsystems.hpp"
#include "orlix/host/MainThread.hpp"
#include "orlix/host/WorkerPool.hpp"

namespace orlix::host {

namespace {
std::atomic<bool> running{false};
}

void start() {
    if (running.exchange(true)) {
        return;
    }
    MainThread::instance().bindToCurrentThread();
    WorkerPool::instance().start();
    detail::startMessageBus();
}

void stop() {
    if (!running.exchange(false)) {
        return;
    }
    detail::stopClassSystem();
    WorkerPool::instance().stop();
    detail::stopMessageBus();
    MainThread::instance().stop();
}

bool isRunning() {
    return running.load();
}

}  // namespace orlix::host

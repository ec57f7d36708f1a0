#include "StopSignals.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "orlix/host/MainThread.hpp"

namespace orlix::program {

StopSignals::StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
    watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
    finished_ = true;
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void StopSignals::watch() {
    // Waits in short rounds so that the destructor is never kept waiting for a signal.
    const timespec round{0, 100'000'000};
    while (!finished_) {
        const int received = sigtimedwait(&signals_, nullptr, &round);
        if (received > 0) {
            signal_ = received;
            requested_ = true;
            orlix::host::MainThread::instance().wake();
        }
    }
}

}  // namespace orlix::program

#pragma once

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/thread/future.hpp>

#include "orlix/host/MainThread.hpp"

// The future of a host function call: a Boost.Thread future whose waits know about the host's
// main thread.
//
// Waited on from the main thread, wait(), wait_for() and get() keep running main-thread tasks
// (a nested loop) until the future is ready, so a request queued on the main thread can run
// while its issuer waits for it. From any other thread they simply block. A future is used by
// one thread at a time, like the Boost future it wraps; get() may be called once.
namespace ovm {

template <class T>
class Future {
  public:
    Future() = default;
    Future(boost::future<T> future) : future_(std::move(future)) {}  // NOLINT: a wrapper

    bool valid() const { return future_.valid(); }
    bool is_ready() const { return future_.is_ready(); }
    bool has_value() const { return future_.has_value(); }
    bool has_exception() const { return future_.has_exception(); }

    void wait() {
        pumpUntilReady(orlix::host::MainThread::Clock::time_point::max());
        future_.wait();
    }

    template <class Rep, class Period>
    boost::future_status wait_for(const std::chrono::duration<Rep, Period>& timeout) {
        using Clock = orlix::host::MainThread::Clock;
        // Clamped so that a "forever" timeout cannot overflow the clock.
        const auto bounded = std::chrono::duration_cast<Clock::duration>(
            std::min<std::chrono::duration<double>>(timeout, std::chrono::hours(24 * 365 * 100)));
        if (pumpUntilReady(Clock::now() + bounded)) {
            return is_ready() ? boost::future_status::ready : boost::future_status::timeout;
        }
        return future_.wait_for(boost::chrono::nanoseconds(
            std::chrono::duration_cast<std::chrono::nanoseconds>(bounded).count()));
    }

    // Returns the value, or throws the exception the future holds.
    T get() {
        pumpUntilReady(orlix::host::MainThread::Clock::time_point::max());
        return future_.get();
    }

    // The plain Boost future, for continuations; this wrapper is left empty.
    boost::future<T> release() { return std::move(future_); }

  private:
    // Runs main-thread tasks until the future is ready or the deadline passes, when called on the
    // main thread; returns whether it did. If the host stops meanwhile, every request it dropped
    // has completed its future, so the caller's plain wait that follows cannot hang on one.
    bool pumpUntilReady(orlix::host::MainThread::Clock::time_point deadline) {
        auto& mainThread = orlix::host::MainThread::instance();
        if (!future_.valid() || !mainThread.isMainThread()) {
            return false;
        }
        mainThread.runUntil([this] { return future_.is_ready(); }, deadline);
        return true;
    }

    boost::future<T> future_;
};

// A future that already holds `error`, for callers that fail before any request is made. The
// exception keeps its type: get() throws an `E`.
template <class T, class E>
Future<T> makeExceptionalFuture(const E& error) {
    boost::promise<T> promise;
    promise.set_exception(boost::copy_exception(error));
    return Future<T>(promise.get_future());
}

}  // namespace ovm

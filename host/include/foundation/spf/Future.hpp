#pragma once

// One-shot futures and promises of the host, with continuations.
//
// A Promise<T> yields one Future<T>. The pair shares a state that is pending until it is
// completed once: with a value, with an error (an exception), or cancelled (by the future's
// holder). The promise side cannot tell who waits; the future side cannot complete.
//
// Who calls it: any host or module code that hands a result from one thread to another
// (message bus, request/response registry, the module's deferred replies).
//
// Threads:
// - Completing (Promise::setValue/setError, Future::cancel) and attaching a continuation
//   (Future::then) may race freely from any threads; exactly one completion wins.
// - A continuation attached to a complete future runs at once on the attaching thread;
//   otherwise it runs on the thread that completes the state, after the state's lock has been
//   released (so it may complete other promises or attach further continuations).
// - Waiting (wait, waitFor, get) on the host's main thread keeps running main-thread tasks
//   while it waits (a nested loop), so that work queued for the main thread can complete the
//   future. A wait on any other thread just blocks.
// - One Future object is not itself shared between threads: it is a move-only handle.
//
// A promise destroyed while still pending completes its state with a std::runtime_error
// ("Promise was destroyed before it was completed."), so no waiter hangs on a promise that
// nobody can complete any more.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace foundation::spf {

enum class FutureState { Pending, Value, Error, Cancelled };

// What get() throws for a cancelled future.
class FutureCancelled : public std::runtime_error {
  public:
    FutureCancelled() : std::runtime_error("Future was cancelled.") {}
};

template <class T>
class Future;
template <class T>
class Promise;
namespace detail {
template <class T, class F, class R>
class ThenContinuation;
}  // namespace detail

namespace detail {

// Blocks until `ready()` holds. On the main thread it runs main-thread tasks meanwhile;
// elsewhere (or once the main-thread queue is closed) it waits on `changed`. `ready` is
// always called with `mutex` held.
void waitUntilReady(std::mutex& mutex, std::condition_variable& changed,
                    const std::function<bool()>& ready);
// As above with a deadline; returns ready().
bool waitUntilReady(std::mutex& mutex, std::condition_variable& changed,
                    const std::function<bool()>& ready,
                    std::chrono::steady_clock::time_point deadline);
// Wakes a main thread that waits in a nested loop so that it re-checks its condition.
void wakeMainThread() noexcept;
// Whether the calling thread is the host's main thread (whose waits run a nested loop).
bool onMainThread() noexcept;

template <class T>
struct StoredValue {
    using type = T;
};
template <>
struct StoredValue<void> {
    using type = std::monostate;
};

// What runs when a state completes. A future is consumed by then(), so a state has at most
// one: it is held by itself, with no list to grow and no type-erased wrapper to allocate.
class Continuation {
  public:
    virtual ~Continuation() = default;
    virtual void run() = 0;
};

template <class T>
class SharedState {
  public:
    using Value = typename StoredValue<T>::type;

    // Completes the state by `fill` (which sets value_ or error_) unless it is complete
    // already; runs the continuations afterwards. True when this call completed it.
    template <class Fill>
    bool complete(FutureState outcome, Fill&& fill) {
        std::unique_ptr<Continuation> continuation;
        bool wakeMain = false;
        {
            std::lock_guard lock(mutex_);
            if (state_ != FutureState::Pending) {
                return false;
            }
            fill();
            state_ = outcome;
            continuation = std::move(continuation_);
            wakeMain = mainThreadWaiter_;
        }
        changed_.notify_all();
        if (wakeMain) {
            wakeMainThread();
        }
        if (continuation) {
            continuation->run();
        }
        return true;
    }

    bool setValue(Value value) {
        return complete(FutureState::Value, [&] { value_.emplace(std::move(value)); });
    }
    bool setError(std::exception_ptr error) {
        if (!error) {
            error = std::make_exception_ptr(std::invalid_argument("Promise: null error."));
        }
        return complete(FutureState::Error, [&] { error_ = std::move(error); });
    }
    bool cancel() {
        return complete(FutureState::Cancelled, [] {});
    }

    // Only then() attaches, once per state (it consumes the future).
    void attach(std::unique_ptr<Continuation> continuation) {
        {
            std::lock_guard lock(mutex_);
            if (state_ == FutureState::Pending) {
                continuation_ = std::move(continuation);
                return;
            }
        }
        continuation->run();
    }

    FutureState state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

    void wait() {
        noteWaiter();
        detail::waitUntilReady(mutex_, changed_, [this] { return readyLocked(); });
    }
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        noteWaiter();
        return detail::waitUntilReady(
            mutex_, changed_, [this] { return readyLocked(); }, deadline);
    }

    // Waits, then gives the value out (moved) or throws what the state holds.
    Value take() {
        wait();
        std::lock_guard lock(mutex_);
        switch (state_) {
            case FutureState::Value:
                if (!value_) {
                    throw std::runtime_error("Future value was already taken.");
                }
                return takeValue();
            case FutureState::Error:
                std::rethrow_exception(error_);
            case FutureState::Cancelled:
                throw FutureCancelled();
            case FutureState::Pending:
                break;
        }
        throw std::logic_error("Future: pending after wait.");
    }

    std::exception_ptr error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

    // True the first time only: a promise hands out one future.
    bool markFutureTaken() {
        std::lock_guard lock(mutex_);
        if (futureTaken_) {
            return false;
        }
        futureTaken_ = true;
        return true;
    }

  private:
    bool readyLocked() const { return state_ != FutureState::Pending; }

    // A wait on the main thread sleeps in the main-thread queue, not on changed_, so the
    // completion has to wake that queue; only then, as a wake costs the completing thread a
    // system call and the main thread a turn of its loop.
    void noteWaiter() {
        if (detail::onMainThread()) {
            std::lock_guard lock(mutex_);
            mainThreadWaiter_ = true;
        }
    }

    Value takeValue() {
        Value value = std::move(*value_);
        value_.reset();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    FutureState state_ = FutureState::Pending;
    std::optional<Value> value_;
    std::exception_ptr error_;
    std::unique_ptr<Continuation> continuation_;
    bool futureTaken_ = false;
    bool mainThreadWaiter_ = false;
};

}  // namespace detail

template <class T>
class Future {
  public:
    using ValueType = T;

    Future() = default;
    Future(Future&&) noexcept = default;
    Future& operator=(Future&&) noexcept = default;
    Future(const Future&) = delete;
    Future& operator=(const Future&) = delete;

    // False for a default-constructed or moved-from future, and after get() or then().
    bool valid() const noexcept { return state_ != nullptr; }

    FutureState state() const { return checked().state(); }
    bool isReady() const { return state() != FutureState::Pending; }
    bool hasValue() const { return state() == FutureState::Value; }
    bool hasError() const { return state() == FutureState::Error; }
    bool isCancelled() const { return state() == FutureState::Cancelled; }
    // The error held (null unless hasError()).
    std::exception_ptr error() const { return checked().error(); }

    // Blocks until the future is complete (see the threading notes at the top).
    void wait() const { checked().wait(); }
    // Waits at most `timeout`; true when the future is complete.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout) const {
        return checked().waitUntil(std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
    }

    // Waits, then returns the value (moved out) or throws the held error; a cancelled future
    // throws FutureCancelled, an invalid one std::runtime_error "Future state isn't valid!".
    // Leaves this future invalid.
    T get() {
        checked();
        auto state = std::move(state_);
        if constexpr (std::is_void_v<T>) {
            state->take();
        } else {
            return state->take();
        }
    }

    // Cancels a pending future: the promise reports it as no longer pending, its later
    // completion is dropped, and continuations run with the cancelled future. True when this
    // call cancelled it; false when it was complete already.
    bool cancel() { return checked().cancel(); }

    // Attaches `continuation`, called once with this future (complete) as Future<T>&&; it
    // may call get() to take the value or the error. Returns the future of the
    // continuation's result, which holds whatever the continuation throws. Leaves this
    // future invalid.
    template <class F>
    auto then(F&& continuation) -> Future<std::invoke_result_t<std::decay_t<F>, Future<T>&&>>;

  private:
    template <class U>
    friend class Future;
    friend class Promise<T>;
    template <class U, class F, class R>
    friend class detail::ThenContinuation;

    explicit Future(std::shared_ptr<detail::SharedState<T>> state) : state_(std::move(state)) {}

    detail::SharedState<T>& checked() const {
        if (!state_) {
            throw std::runtime_error("Future state isn't valid!");
        }
        return *state_;
    }

    std::shared_ptr<detail::SharedState<T>> state_;
};

template <class T>
class Promise {
  public:
    using Value = typename detail::StoredValue<T>::type;

    Promise() : state_(std::make_shared<detail::SharedState<T>>()) {}
    Promise(Promise&& other) noexcept = default;
    Promise& operator=(Promise&& other) noexcept {
        if (this != &other) {
            abandon();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    ~Promise() { abandon(); }

    // False for a moved-from promise.
    bool valid() const noexcept { return state_ != nullptr; }

    // The one future of this promise. Throws std::runtime_error "Promise state isn't valid!"
    // for a moved-from promise and "Promise already returned a future." the second time.
    Future<T> getFuture() {
        if (!state_) {
            throw std::runtime_error("Promise state isn't valid!");
        }
        if (!state_->markFutureTaken()) {
            throw std::runtime_error("Promise already returned a future.");
        }
        return Future<T>(state_);
    }

    FutureState state() const { return checked().state(); }
    // True until the state is completed or its future cancelled.
    bool isPending() const { return state() == FutureState::Pending; }

    // Complete the state. Each returns true when this call completed it, false when it was
    // complete already (e.g. cancelled by the future's holder): the value is then dropped.
    bool setValue(Value value) requires(!std::is_void_v<T>) {
        return checked().setValue(std::move(value));
    }
    bool setValue() requires std::is_void_v<T> { return checked().setValue(std::monostate{}); }
    bool setError(std::exception_ptr error) { return checked().setError(std::move(error)); }
    template <class E>
    bool setException(E&& error) {
        return setError(std::make_exception_ptr(std::forward<E>(error)));
    }

  private:
    detail::SharedState<T>& checked() const {
        if (!state_) {
            throw std::runtime_error("Promise state isn't valid!");
        }
        return *state_;
    }

    void abandon() noexcept {
        // Only a pending state needs the error; building it for every completed promise would
        // cost an exception object per message on the bus's hot path.
        if (state_ && state_->state() == FutureState::Pending) {
            try {
                state_->setError(std::make_exception_ptr(
                    std::runtime_error("Promise was destroyed before it was completed.")));
            } catch (...) {
                // setError only throws on allocation failure; nothing more can be done.
            }
        }
        state_.reset();
    }

    std::shared_ptr<detail::SharedState<T>> state_;
};

// A future that is complete already.
template <class T>
Future<std::decay_t<T>> makeReadyFuture(T&& value) {
    Promise<std::decay_t<T>> promise;
    auto future = promise.getFuture();
    promise.setValue(std::forward<T>(value));
    return future;
}
inline Future<void> makeReadyFuture() {
    Promise<void> promise;
    auto future = promise.getFuture();
    promise.setValue();
    return future;
}
template <class T>
Future<T> makeErrorFuture(std::exception_ptr error) {
    Promise<T> promise;
    auto future = promise.getFuture();
    promise.setError(std::move(error));
    return future;
}
template <class T, class E>
Future<T> makeErrorFuture(E&& error) {
    return makeErrorFuture<T>(std::make_exception_ptr(std::forward<E>(error)));
}

// ---- implementation ----

namespace detail {

// One then(): the continuation's function and the promise of its result, in one allocation.
template <class T, class F, class R>
class ThenContinuation final : public Continuation {
  public:
    ThenContinuation(std::weak_ptr<SharedState<T>> state, Promise<R> next, F function)
        : state_(std::move(state)), next_(std::move(next)), function_(std::move(function)) {}

    void run() override {
        // The state runs its continuation itself, so it is alive here.
        Future<T> completed(state_.lock());
        try {
            if constexpr (std::is_void_v<R>) {
                function_(std::move(completed));
                next_.setValue();
            } else {
                next_.setValue(function_(std::move(completed)));
            }
        } catch (...) {
            next_.setError(std::current_exception());
        }
    }

  private:
    std::weak_ptr<SharedState<T>> state_;
    Promise<R> next_;
    F function_;
};

}  // namespace detail

template <class T>
template <class F>
auto Future<T>::then(F&& continuation)
    -> Future<std::invoke_result_t<std::decay_t<F>, Future<T>&&>> {
    using R = std::invoke_result_t<std::decay_t<F>, Future<T>&&>;
    checked();
    auto state = std::move(state_);
    Promise<R> next;
    auto result = next.getFuture();
    std::weak_ptr<detail::SharedState<T>> weakState = state;
    state->attach(std::make_unique<detail::ThenContinuation<T, std::decay_t<F>, R>>(
        std::move(weakState), std::move(next), std::forward<F>(continuation)));
    return result;
}

}  // namespace foundation::spf

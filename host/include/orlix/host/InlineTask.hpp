#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace orlix::host {

// A move-only task of no arguments, as the host's queues hold them (the main thread's, the
// worker pool's). A callable of up to `kInlineBytes` is kept in place, so that queueing a task
// costs no allocation of its own: a queued service call (its connector, name, arguments,
// callback and operation) fits. A larger one is moved to the heap.
//
// Threads: one task is used by one thread at a time; the queue that holds it guards it.
class InlineTask {
  public:
    static constexpr std::size_t kInlineBytes = 120;

    InlineTask() noexcept = default;
    InlineTask(std::nullptr_t) noexcept {}  // NOLINT: an empty task, as std::function's
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, InlineTask> &&
             !std::is_same_v<std::remove_cvref_t<F>, std::nullptr_t> &&
             std::is_invocable_v<std::remove_cvref_t<F>&>)
        InlineTask(F&& callable) {  // NOLINT: converts like std::function
        emplace<std::remove_cvref_t<F>>(std::forward<F>(callable));
    }
    InlineTask(InlineTask&& other) noexcept { takeFrom(other); }
    InlineTask& operator=(InlineTask&& other) noexcept {
        if (this != &other) {
            reset();
            takeFrom(other);
        }
        return *this;
    }
    InlineTask& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    InlineTask(const InlineTask&) = delete;
    InlineTask& operator=(const InlineTask&) = delete;
    ~InlineTask() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    // Calls the task; it must not be empty.
    void operator()() { ops_->call(storage_); }

  private:
    struct Ops {
        void (*call)(void* storage);
        void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
        void (*destroy)(void* storage) noexcept;
    };

    template <class F>
    static constexpr bool fitsInPlace =
        sizeof(F) <= kInlineBytes &&
        alignof(F) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<F>;

    template <class F>
    static constexpr Ops inPlaceOps{[](void* storage) { (*static_cast<F*>(storage))(); },
                                    [](void* from, void* to) noexcept {
                                        ::new (to) F(std::move(*static_cast<F*>(from)));
                                        static_cast<F*>(from)->~F();
                                    },
                                    [](void* storage) noexcept { static_cast<F*>(storage)->~F(); }};

    template <class F>
    static constexpr Ops onHeapOps{
        [](void* storage) { (**static_cast<F**>(storage))(); },
        [](void* from, void* to) noexcept { ::new (to) F*(*static_cast<F**>(from)); },
        [](void* storage) noexcept { delete *static_cast<F**>(storage); }};

    template <class F, class Arg>
    void emplace(Arg&& callable) {
        if constexpr (fitsInPlace<F>) {
            ::new (static_cast<void*>(storage_)) F(std::forward<Arg>(callable));
            ops_ = &inPlaceOps<F>;
        } else {
            ::new (static_cast<void*>(storage_)) F*(new F(std::forward<Arg>(callable)));
            ops_ = &onHeapOps<F>;
        }
    }

    void takeFrom(InlineTask& other) noexcept {
        if (other.ops_ != nullptr) {
            other.ops_->move(other.storage_, storage_);
            ops_ = std::exchange(other.ops_, nullptr);
        }
    }

    void reset() noexcept {
        if (ops_ != nullptr) {
            std::exchange(ops_, nullptr)->destroy(storage_);
        }
    }

    alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
    const Ops* ops_ = nullptr;
};

}  // namespace orlix::host

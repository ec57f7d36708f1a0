#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace orlix::host {

// The FIFO behind the host's task queues: a ring over one array that doubles when full and is
// never shrunk, so that a queue in steady use allocates nothing per task (a deque allocates a
// block every few tasks of this size).
//
// Threads: none of its own; the queue's owner guards it.
template <class T>
class TaskRing {
  public:
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }

    void push(T item) {
        if (count_ == slots_.size()) {
            grow();
        }
        slots_[(head_ + count_) % slots_.size()] = std::move(item);
        ++count_;
    }

    T& front() noexcept { return slots_[head_]; }

    // Moves the oldest item out; the ring must not be empty.
    T pop() {
        T item = std::move(slots_[head_]);
        slots_[head_] = T();
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return item;
    }

    void swap(TaskRing& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(count_, other.count_);
    }

  private:
    void grow() {
        std::vector<T> grown(slots_.empty() ? 16 : slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) {
            grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        }
        slots_.swap(grown);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace orlix::host

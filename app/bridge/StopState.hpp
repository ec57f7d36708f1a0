#pragma once

// The server's one stop mark: serving; the stop announced (markStopping(): the health route
// answers 503 while the listener is still open and the host ends its operations); the stop
// running (stop(): what each page gets from then on is bounded, and its sockets close). It only
// moves forward. Set from any thread, read on the io_context thread.

#include <atomic>

namespace orlix::bridge {

enum class StopState { Serving, Announced, Running };

class StopMark {
  public:
    // Moves the mark on to `state`; a mark already past it stays.
    void advance(StopState state) {
        auto current = state_.load();
        while (current < state && !state_.compare_exchange_weak(current, state)) {
        }
    }
    StopState load() const { return state_.load(); }
    // Whether the stop has begun at all (announced or running).
    bool begun() const { return load() != StopState::Serving; }

  private:
    std::atomic<StopState> state_{StopState::Serving};
};

}  // namespace orlix::bridge

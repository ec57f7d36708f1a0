#pragma once

// What the transport's phase tables (SocketPhase, HttpPhase, PollingPhase) share: each finds a
// pair's transition, or none for a pair that cannot happen, and its connection steps through it
// the same way, taking the event an action ends in next. Header only; pure but for what the
// caller's `carryOut` does.

#include <cassert>
#include <optional>

namespace orlix::bridge::phases {

// The transition found, or {phase, no action} for a pair that cannot happen.
template <class Transition, class Phase>
Transition orStay(const std::optional<Transition>& found, Phase phase) {
    return found.value_or(Transition{phase});
}

// The same, stopping a debug build on a pair that cannot happen: a fault of the connection's
// own code.
template <class Transition, class Phase>
Transition checked(const std::optional<Transition>& found, Phase phase) {
    assert(found && "an event that cannot happen in this phase");
    return orStay(found, phase);
}

// Moves `phase` by the table (`checkedTransition`) from `event` and hands each transition to
// `carryOut`, which does what it says and returns the event its action ended in, if any; the
// loop takes that one next, so that no action moves the phase itself.
template <class Phase, class Event, class CarryOut>
void step(Phase& phase, Event event, CarryOut&& carryOut) {
    for (std::optional<Event> next = event; next;) {
        const auto transition = checkedTransition(phase, *next);
        phase = transition.next;
        next = carryOut(transition);
    }
}

}  // namespace orlix::bridge::phases

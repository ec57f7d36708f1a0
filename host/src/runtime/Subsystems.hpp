#pragma once

// Start and stop hooks of the host's subsystems, called by orlix::host::start() and stop()
// in the order given there. Each subsystem defines its pair in its own source file.

namespace orlix::host::detail {

void startMessageBus();
void stopMessageBus();

// Releases every host object that host code left unreleased, while the pool and the bus still
// run, so that module objects held by the host are destroyed before the host goes away.
void stopClassSystem();

}  // namespace orlix::host::detail

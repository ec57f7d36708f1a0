#pragma once

// Start and stop hooks of the host's subsystems, called by orlix::host::start() and stop()
// in the order given there. Each subsystem defines its pair in its own source file.

namespace orlix::host::detail {

void startMessageBus();
void stopMessageBus();

}  // namespace orlix::host::detail

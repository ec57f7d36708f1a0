#pragma once

#include <chrono>

namespace orlix::host {
class MainThread;
}

namespace orlix::program {

// The first step of serve's orderly stop: every running operation is cancelled because the
// host stops, so its call ends with the host's stop error and the module publishes its
// "operationResult". Returns once no operation is left and as many outcomes as operations
// were stopped have been handed to the bus's subscribers (the bridge among them), or at
// `bound`. The main thread, the caller's, runs its tasks meanwhile: a call may need it.
void endOperationsForStop(orlix::host::MainThread& mainThread, std::chrono::milliseconds bound);

}  // namespace orlix::program

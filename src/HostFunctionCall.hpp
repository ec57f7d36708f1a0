#pragma once

// Runs a host function by name through the host VM's command distributor.
//
// Used by UiService::openDashboard (which waits on the host's main thread until the function has
// run) and by the module's exit-time object (which only queues the call). The request is queued
// on the main thread's queue in order, so a main-thread caller that waits keeps running
// main-thread work until its own request has run. The function's error output is discarded.
//
// Threads: any thread. A wait from the main thread pumps the main-thread queue; from any other
// thread it simply blocks.

#include <optional>
#include <string>

namespace dashboard {

// Queues `functionName` with `input` (when given) as its one text input and no outputs. With
// `wait`, returns once the function has run and throws the cmddistributor::RuntimeException it
// ended with (also "No CmdDistributor available" when the VM has no distributor); without, it
// returns as soon as the request is queued and nothing about the call is reported.
void callHostFunction(const std::string& functionName, std::optional<std::string> input, bool wait);

}  // namespace dashboard

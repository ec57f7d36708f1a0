#pragma once

#include <functional>

namespace connector::detail {

// Runs `task` now when the bus is running, otherwise when it next starts (on the thread that
// starts the host, after the bus accepts publications). Used to complete the futures that
// createMessageService() and getRequestResponseRegistry() hand out before the host runs.
void whenBusRunning(std::function<void()> task);

}  // namespace connector::detail

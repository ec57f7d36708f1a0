/*
 * Turns the registry's first exit notification into a call of the host function that shuts the
 * dashboard down, and ignores the final one.
 */
#include "DashboardUiModuleShutdown.hpp"

#include <optional>

#include "HostFunctionCall.hpp"

namespace dashboard {

DashboardUiModuleShutdown::DashboardUiModuleShutdown() : ShutdownObject(registrationName) {}

DashboardUiModuleShutdown::~DashboardUiModuleShutdown() = default;

void DashboardUiModuleShutdown::onShutdown() {
    callHostFunction("dashboard.UiService.shutdown", std::nullopt, false);
}

void DashboardUiModuleShutdown::onFinalShutdown() {}

}  // namespace dashboard

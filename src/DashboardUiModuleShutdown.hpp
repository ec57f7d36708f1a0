#pragma once

// The module's exit-time object: the host's shutdown registry notifies it when the host exits,
// and it queues the host function that closes the dashboard.
//
// One instance, made and registered when the library is loaded and unregistered and freed when
// it is unloaded (see DashboardUiModule.cpp). The registry calls it on the thread that ends the
// host; it returns without waiting for the queued function, so exit is never held up by it.

#include <boost/noncopyable.hpp>

#include "shutdown/ShutdownObject.hpp"

namespace dashboard {

class DashboardUiModuleShutdown : public ShutdownObject, private boost::noncopyable {
  public:
    // The name the object is registered under.
    static constexpr const char* registrationName = "dashboard_ui_module_shutdown";

    DashboardUiModuleShutdown();
    ~DashboardUiModuleShutdown() override;

    // Queues "dashboard.UiService.shutdown" with no inputs and returns at once; whether it runs
    // or fails is not reported.
    void onShutdown() override;
    void onFinalShutdown() override;
};

}  // namespace dashboard

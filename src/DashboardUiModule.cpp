// The module's entry points and its load-time registration with the host's shutdown registry.
//
// Only the two entry points are exported (default visibility, C++ names); everything else in
// the library is hidden. The host calls both on its main thread.

#include "DashboardUiModuleShutdown.hpp"
#include "mi/COSActionFuture.hpp"
#include "mi/COSUiConfiguration.hpp"
#include "mi/COSUiService.hpp"
#include "ocos/Package.hpp"
#include "shutdown/ShutdownRegistry.hpp"

#define DASHBOARD_UI_EXPORT __attribute__((visibility("default")))

DASHBOARD_UI_EXPORT void OrlixInitialize_dashboard_ui();
DASHBOARD_UI_EXPORT void OrlixTerminate_dashboard_ui();

namespace {

// Set before the classes are registered, so a second call does nothing even after a first one
// that failed part-way. The host calls the entry point from one thread.
bool initialized = false;

// Holds the exit-time object from library load to unload. The registry never deletes what it
// is given, so the object is unregistered and then freed here when the library is unloaded.
class ShutdownObjectRegistration {
  public:
    ShutdownObjectRegistration()
        : object_(new dashboard::DashboardUiModuleShutdown)  // ShutdownObject::operator new
        , registered_(ShutdownRegistry::RegisterObject(object_, false)) {}

    ~ShutdownObjectRegistration() {
        // A refused registration (the name already taken) must not remove the other object.
        if (registered_) {
            ShutdownRegistry::UnregisterObject(
                dashboard::DashboardUiModuleShutdown::registrationName, false);
        }
        delete object_;
    }

    ShutdownObjectRegistration(const ShutdownObjectRegistration&) = delete;
    ShutdownObjectRegistration& operator=(const ShutdownObjectRegistration&) = delete;

  private:
    dashboard::DashboardUiModuleShutdown* object_;
    bool registered_;
};

const ShutdownObjectRegistration shutdownObjectRegistration;

}  // namespace

void OrlixInitialize_dashboard_ui() {
    if (initialized) {
        return;
    }
    initialized = true;
    ocos::Package* package =
        ocos::omGetSubPackage(ocos::omGetGlobalPackage("dashboard"), "internal");
    dashboard::mi::registerUiServiceClass(package);
    dashboard::mi::registerUiConfigurationClass(package);
    dashboard::mi::registerActionFutureClass(package);
}

void OrlixTerminate_dashboard_ui() {}

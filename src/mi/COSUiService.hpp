#pragma once

// The host class dashboard.internal.UiService: one dashboard session as host code sees it.
// Each construction makes a new, independent UiService for the given session text; JSON
// crosses the boundary only as text ("serviceCall"). Main thread only, like every host-class
// call.

#include "UiService.hpp"
#include "ocos/Package.hpp"
#include "ocos/factory/ClassInfo.hpp"

namespace dashboard::mi {

class COSUiService : public ocos::factory::StdShareableHandleClassInfo<UiService> {
  public:
    COSUiService();

  protected:
    // Constructor, "openDashboard", the project-event subscriptions, "serviceCall" and the
    // overloads of "executeAction", "registerActionFuture" and "getState".
    void defineMembers() override;
};

// Adds the class to `package` (dashboard.internal); a class already registered there is kept.
void registerUiServiceClass(ocos::Package* package);

}  // namespace dashboard::mi

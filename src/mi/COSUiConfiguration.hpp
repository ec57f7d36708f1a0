#pragma once

// The host class dashboard.internal.UiConfiguration: host code's handle on the one process-wide
// layout store. Every construction yields a new host object bound to that same store. Main
// thread only, like every host-class call.

#include "UiConfiguration.hpp"
#include "ocos/Package.hpp"
#include "ocos/factory/ClassInfo.hpp"

namespace dashboard::mi {

class COSUiConfiguration : public ocos::factory::StdShareableHandleClassInfo<UiConfiguration> {
  public:
    COSUiConfiguration();

  protected:
    // Constructor, "setLayoutConfigFile", "getLayoutConfigFile", "getLayout", "getLayoutNames".
    void defineMembers() override;
};

// Adds the class to `package` (dashboard.internal); a class already registered there is kept.
void registerUiConfigurationClass(ocos::Package* package);

}  // namespace dashboard::mi

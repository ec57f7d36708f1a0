#pragma once

// The host class dashboard.internal.ActionFuture: host code's view of a pending front-end
// action or state query. Main thread only, like every host-class call.

#include "ActionFuture.hpp"
#include "ocos/Package.hpp"
#include "ocos/factory/ClassInfo.hpp"

namespace dashboard::mi {

class COSActionFuture : public ocos::factory::StdShareableHandleClassInfo<ActionFuture> {
  public:
    COSActionFuture();

  protected:
    // Constructor, the properties "Status", "Value" and "Timeout", the static default-timeout
    // methods, "getFinalTimeout" and "getTimestamp".
    void defineMembers() override;
};

// Adds the class to `package` (dashboard.internal); a class already registered there is kept.
void registerActionFutureClass(ocos::Package* package);

}  // namespace dashboard::mi

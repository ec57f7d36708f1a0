#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmddistributor/CmdDistributor.hpp"
#include "ovm/OVM.hpp"
#include "support/HostTest.hpp"
#include "support/MainThreadWatchdog.hpp"

namespace orlix::testing {

// A host test that defines host functions. Every function defined through define() is
// undefined afterwards and the VM's command distributor is put back, so a test may replace
// it; a watchdog stops the main-thread queue when a wait there (a host future's get(), which
// has no deadline of its own) outlives the test, so the test fails instead of hanging.
class HostFunctionTest : public HostTest {
  protected:
    void TearDown() override;

    void define(const std::string& name, ovm::HostFunction function);

    std::shared_ptr<ovm::OVM> vm_ = ovm::Factory::getCurrentLocalOVM();
    std::shared_ptr<cmddistributor::CmdDistributor> distributor_ = vm_->getCmdDistributor();

  private:
    std::vector<std::string> defined_;
    MainThreadWatchdog watchdog_{std::chrono::seconds(20)};
};

}  // namespace orlix::testing

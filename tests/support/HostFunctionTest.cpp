/*
 * Undoes a test's changes in order: TearDown() joins the watchdog first, then undefines each name
 * define() recorded and restores the distributor, before the base class stops the host.
 */
#include "support/HostFunctionTest.hpp"

namespace orlix::testing {

void HostFunctionTest::TearDown() {
    EXPECT_FALSE(watchdog_.cancel()) << "a wait on the main thread did not return in time";
    for (const auto& name : defined_) {
        vm_->functions().undefine(name);
    }
    vm_->setCmdDistributor(distributor_);
    HostTest::TearDown();
}

void HostFunctionTest::define(const std::string& name, ovm::HostFunction function) {
    vm_->functions().define(name, std::move(function));
    defined_.push_back(name);
}

}  // namespace orlix::testing

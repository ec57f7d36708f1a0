// The module as the host sees it: the built library is loaded with dlopen, its entry points are
// found by their C++ names, and everything else is reached through the host's class system and
// its shutdown registry, the way host code does.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ocos/invoke/Invoke.hpp"
#include "ovm/OVM.hpp"
#include "shutdown/ShutdownRegistry.hpp"
#include "support/HostTest.hpp"

#ifndef DASHBOARD_UI_MODULE_PATH
#error "DASHBOARD_UI_MODULE_PATH must name the built module"
#endif

namespace {

namespace inv = ocos::invoke;
using orlix::testing::pumpUntil;

using EntryPoint = void (*)();

// The entry points under their C++ (mangled) names: void OrlixInitialize_dashboard_ui() and
// void OrlixTerminate_dashboard_ui().
constexpr const char* initializeSymbol = "_Z28OrlixInitialize_dashboard_uiv";
constexpr const char* terminateSymbol = "_Z27OrlixTerminate_dashboard_uiv";

struct Module {
    void* handle = nullptr;
    EntryPoint initialize = nullptr;
    EntryPoint terminate = nullptr;
};

// Loaded once for the whole program and never unloaded: the host keeps the module's classes
// registered for the life of the process.
const Module& module() {
    static const Module loaded = [] {
        Module m;
        m.handle = dlopen(DASHBOARD_UI_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (m.handle == nullptr) {
            ADD_FAILURE() << "dlopen failed: " << dlerror();
            return m;
        }
        m.initialize = reinterpret_cast<EntryPoint>(dlsym(m.handle, initializeSymbol));
        m.terminate = reinterpret_cast<EntryPoint>(dlsym(m.handle, terminateSymbol));
        return m;
    }();
    return loaded;
}

class ModuleTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_NE(module().handle, nullptr);
        ASSERT_NE(module().initialize, nullptr) << initializeSymbol << " is not exported";
        ASSERT_NE(module().terminate, nullptr) << terminateSymbol << " is not exported";
        module().initialize();
    }

    void TearDown() override {
        for (const auto& name : defined_) {
            vm_->functions().undefine(name);
        }
        vm_->setCmdDistributor(distributor_);
        inv::releaseAll();
        HostTest::TearDown();
    }

    // Defines host function `name` to count its runs and keep its inputs' bytes.
    void define(const std::string& name, std::function<void(const ovm::HostCall&)> body = {}) {
        vm_->functions().define(name, [this, name, body](const ovm::HostCall& call) {
            std::vector<std::string> inputs;
            for (const auto& input : call.inputs()) {
                inputs.push_back(input.bytes());
            }
            runs_[name].push_back(std::move(inputs));
            if (body) {
                body(call);
            }
        });
        defined_.push_back(name);
    }

    std::shared_ptr<ovm::OVM> vm_ = ovm::Factory::getCurrentLocalOVM();
    std::shared_ptr<cmddistributor::CmdDistributor> distributor_ = vm_->getCmdDistributor();
    std::vector<std::string> defined_;
    std::map<std::string, std::vector<std::vector<std::string>>> runs_;
};

TEST_F(ModuleTest, LoadingRegistersTheExitTimeObjectAndTerminateLeavesEverythingInPlace) {
    EXPECT_TRUE(ShutdownRegistry::IsRegistered("dashboard_ui_module_shutdown"));
    const auto classes = inv::listClasses("dashboard.internal");
    module().terminate();
    EXPECT_TRUE(ShutdownRegistry::IsRegistered("dashboard_ui_module_shutdown"));
    EXPECT_EQ(inv::listClasses("dashboard.internal"), classes);
}

TEST_F(ModuleTest, HostExitQueuesTheShutdownFunctionWithoutWaitingForIt) {
    define("dashboard.UiService.shutdown");
    ShutdownRegistry::NotifyExit();
    EXPECT_TRUE(runs_.empty()) << "the exit-time object must not wait for the shutdown function";
    pumpUntil([&] { return !runs_.empty(); }, "the queued shutdown function");
    ASSERT_EQ(runs_["dashboard.UiService.shutdown"].size(), 1u);
    EXPECT_TRUE(runs_["dashboard.UiService.shutdown"][0].empty()) << "it takes no inputs";

    // Queued again at a later exit, and never run: the host stops with it still queued.
    ShutdownRegistry::NotifyExit();
    vm_->setCmdDistributor(nullptr);
    ShutdownRegistry::NotifyExit();  // no distributor: nothing to report, nothing thrown
    EXPECT_EQ(runs_["dashboard.UiService.shutdown"].size(), 1u);
}

}  // namespace

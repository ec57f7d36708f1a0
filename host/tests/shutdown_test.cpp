/*
 * Exercises the shutdown registry through a recording object: each test registers recorders,
 * triggers notifications and compares the shared log with the expected order of entries. The
 * registry is reached through static calls alone, so its contents outlive a single test. Distinct
 * names per test and the unregistering destructor keep one test's objects from being notified in
 * the next. The log is declared before the recorders because they hold a reference to it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "shutdown/ShutdownRegistry.hpp"

namespace {

// Records its notifications in a shared log; unregisters itself when destroyed, as an owner
// must before deleting an object.
class Recorder : public ShutdownObject {
  public:
    Recorder(std::string name, std::vector<std::string>& log)
        : ShutdownObject(std::move(name)), log_(log) {}
    // Removal goes by name, not by pointer, so destroying a recorder also removes another object
    // registered under the same name. Passing false removes it without notifying it.
    ~Recorder() override { ShutdownRegistry::UnregisterObject(name(), false); }

    // The entry is logged before the hook runs, so a hook that throws still leaves its ".shutdown"
    // entry behind.
    void onShutdown() override {
        log_.push_back(name() + ".shutdown");
        if (duringShutdown) {
            duringShutdown();
        }
    }
    void onFinalShutdown() override { log_.push_back(name() + ".final"); }
    bool isOkToExit() const override { return okToExit; }

    // Runs inside the first notification when set; empty by default, hence the check before the
    // call.
    std::function<void()> duringShutdown;
    bool okToExit = true;

  private:
    std::vector<std::string>& log_;
};

using Log = std::vector<std::string>;

TEST(ShutdownRegistry, NotifiesAllShutdownsInOrderThenAllFinals) {
    Log log;
    std::unique_ptr<Recorder> a(new Recorder("order.a", log));  // the host's operator new
    auto b = std::make_unique<Recorder>("order.b", log);
    auto c = std::make_unique<Recorder>("order.c", log);
    for (auto* object : {a.get(), b.get(), c.get()}) {
        ASSERT_TRUE(ShutdownRegistry::RegisterObject(object, false));
    }
    ShutdownRegistry::NotifyExit();
    EXPECT_EQ(log, (Log{"order.a.shutdown", "order.b.shutdown", "order.c.shutdown", "order.a.final",
                        "order.b.final", "order.c.final"}));
    EXPECT_TRUE(ShutdownRegistry::IsRegistered("order.b")) << "notification keeps objects";
}

TEST(ShutdownRegistry, UnregisteringByNameStopsNotifications) {
    Log log;
    Recorder a("unreg.a", log);
    Recorder b("unreg.b", log);
    Recorder c("unreg.c", log);
    for (auto* object : {&a, &b, &c}) {
        ASSERT_TRUE(ShutdownRegistry::RegisterObject(object, false));
    }
    EXPECT_TRUE(ShutdownRegistry::UnregisterObject("unreg.b", false));
    // The name went with the first call, so a repeated removal reports false, just like a name
    // that was never registered.
    EXPECT_FALSE(ShutdownRegistry::UnregisterObject("unreg.b", false));
    EXPECT_FALSE(ShutdownRegistry::UnregisterObject("unreg.none", false));
    EXPECT_FALSE(ShutdownRegistry::IsRegistered("unreg.b"));
    // One object unregistering another mid-notification: the other is not called again.
    a.duringShutdown = [] { ShutdownRegistry::UnregisterObject("unreg.c", false); };
    ShutdownRegistry::NotifyExit();
    // "unreg.c" appears in neither phase, because the hook of "unreg.a" removed it before its
    // turn.
    EXPECT_EQ(log, (Log{"unreg.a.shutdown", "unreg.a.final"}));
}

TEST(ShutdownRegistry, NamesAreUniqueUnlessReplaced) {
    Log log;
    Recorder first("dup", log);
    Recorder second("dup", log);
    Recorder later("dup.later", log);
    ASSERT_TRUE(ShutdownRegistry::RegisterObject(&first, false));
    ASSERT_TRUE(ShutdownRegistry::RegisterObject(&later, false));
    EXPECT_FALSE(ShutdownRegistry::RegisterObject(&second, false));
    EXPECT_FALSE(ShutdownRegistry::RegisterObject(nullptr, false));
    // With true, the taken name is no obstacle: the new object replaces the registered one.
    EXPECT_TRUE(ShutdownRegistry::RegisterObject(&second, true));
    ShutdownRegistry::NotifyExit();
    // `second` took `first`'s place, ahead of the object registered after it.
    EXPECT_EQ(log, (Log{"dup.shutdown", "dup.later.shutdown", "dup.final", "dup.later.final"}));
    ShutdownRegistry::UnregisterObject("dup", false);  // `second`, before `first` goes
}

TEST(ShutdownRegistry, ThrowingObjectDoesNotStopTheOthers) {
    Log log;
    Recorder a("throw.a", log);
    Recorder b("throw.b", log);
    a.duringShutdown = [] { throw std::runtime_error("exit failed"); };
    ShutdownRegistry::RegisterObject(&a, false);
    ShutdownRegistry::RegisterObject(&b, false);
    ShutdownRegistry::NotifyExit();
    // The object that threw still takes part in the final phase.
    EXPECT_EQ(log, (Log{"throw.a.shutdown", "throw.b.shutdown", "throw.a.final", "throw.b.final"}));
}

TEST(ShutdownRegistry, UnregisterCanNotifyFirst) {
    Log log;
    Recorder a("early.a", log);
    ShutdownRegistry::RegisterObject(&a, false);
    EXPECT_TRUE(ShutdownRegistry::UnregisterObject("early.a", true));
    EXPECT_EQ(log, (Log{"early.a.shutdown", "early.a.final"}));
    ShutdownRegistry::NotifyExit();
    // The two entries come from the unregistration; the exit adds none.
    EXPECT_EQ(log.size(), 2u);
}

TEST(ShutdownRegistry, ExitNeedsEveryObjectsConsent) {
    Log log;
    Recorder a("ok.a", log);
    Recorder b("ok.b", log);
    ShutdownRegistry::RegisterObject(&a, false);
    ShutdownRegistry::RegisterObject(&b, false);
    EXPECT_TRUE(ShutdownRegistry::IsOkToExit());
    b.okToExit = false;
    // One refusal outweighs the consent that "ok.a" still gives.
    EXPECT_FALSE(ShutdownRegistry::IsOkToExit());
}

}  // namespace

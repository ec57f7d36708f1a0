/*
 * Checks the registry that ties a native object to the host object standing for it: announce()
 * makes the binding, lookup() follows it under a class name, and the death of the native object
 * retracts it. Counted reports its life through an int of the test, which shows exactly when it is
 * destroyed. Its class is registered during static initialization, before a test runs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ocos/Errors.hpp"
#include "ocos/Package.hpp"
#include "ocos/factory/ClassInfo.hpp"
#include "ocos/factory/basic/BindingRegistry.hpp"
#include "ocos/factory/full/Wrappable.hpp"

namespace {

using ocos::factory::basic::BindingRegistry;
using ocos::factory::full::StdShareable;
using ocos::internal::makeInterned;

class Counted : public StdShareable {
  public:
    // The destructor writes to the same int, so it must outlive the object; the tests declare it
    // first.
    explicit Counted(int* alive) : alive_(alive) { ++*alive_; }
    ~Counted() override { --*alive_; }
    int getSharingType() const override { return 0; }
    std::string getFullyQualifiedOcosTypeName() const override { return "test.bind.Counted"; }

  private:
    int* alive_;
};

class COSCounted : public ocos::factory::StdShareableHandleClassInfo<Counted> {
  public:
    COSCounted() : StdShareableHandleClassInfo("Counted", "") {}

  protected:
    void defineMembers() override {}
};

// Objects are announced only under registered classes.
const bool registered = ocos::omGetSubPackage(ocos::omGetGlobalPackage("test"), "bind")
                            ->addClass(std::make_unique<COSCounted>(), 2);

TEST(OcosBindings, AnnouncedObjectIsFoundOnlyUnderItsOwnClass) {
    ASSERT_TRUE(registered);
    int alive = 0;
    auto object = std::make_shared<Counted>(&alive);
    ocos::ArrayPtr handle(
        BindingRegistry::announce(object.get(), makeInterned("test.bind.Counted")));
    // The announced array holds one host object, at index 0. It is kept apart from the native
    // object, so it can still be looked up after that object is gone.
    const ocos::HostObject host = omGetArrayElement(handle.get(), 0);
    ASSERT_TRUE(host);
    EXPECT_EQ(BindingRegistry::lookupAs<Counted>(host, makeInterned("test.bind.Counted")),
              object.get());
    EXPECT_EQ(BindingRegistry::lookup(host, makeInterned("test.bind.Other")), nullptr);
    // An empty host object gives null, not an error.
    EXPECT_EQ(BindingRegistry::lookup(ocos::HostObject{}, makeInterned("test.bind.Counted")),
              nullptr);

    // Destroying the module object retracts the binding: the host object no longer reaches it.
    object.reset();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(BindingRegistry::lookup(host, makeInterned("test.bind.Counted")), nullptr);
}

TEST(OcosBindings, HostReferenceKeepsObjectAliveUntilReleased) {
    int alive = 0;
    auto object = std::make_shared<Counted>(&alive);
    Counted* raw = object.get();
    ocos::ArrayPtr handle(BindingRegistry::announce(raw, makeInterned("test.bind.Counted")));
    const ocos::HostObject host = omGetArrayElement(handle.get(), 0);
    // Must come before object.reset(), which would otherwise drop the last reference and destroy
    // the object.
    ocos::factory::full::acquireReference(object);
    object.reset();
    EXPECT_EQ(alive, 1) << "the host's reference must keep the object alive";
    EXPECT_EQ(BindingRegistry::lookup(host, makeInterned("test.bind.Counted")), raw);

    ocos::factory::full::releaseReference(raw);
    EXPECT_EQ(alive, 0);
    // raw no longer points to a living object here and serves only as a key for the query.
    EXPECT_FALSE(BindingRegistry::isBound(raw));
}

TEST(OcosBindings, ObjectDestroyedOnAnotherThreadRetractsSafely) {
    int alive = 0;
    auto object = std::make_shared<Counted>(&alive);
    ocos::ArrayPtr handle(
        BindingRegistry::announce(object.get(), makeInterned("test.bind.Counted")));
    const ocos::HostObject host = omGetArrayElement(handle.get(), 0);
    // The pointer is moved into the lambda, so the destructor runs on that thread; mutable allows
    // resetting the captured copy. join() makes the result visible before the checks.
    std::thread([moved = std::move(object)]() mutable { moved.reset(); }).join();
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(BindingRegistry::lookup(host, makeInterned("test.bind.Counted")), nullptr);
}

TEST(OcosBindings, NullObjectCannotBeAnnounced) {
    try {
        ocos::ArrayPtr handle(
            BindingRegistry::announce(nullptr, makeInterned("test.bind.Counted")));
        FAIL() << "announce accepted a null object";
    } catch (const ocos::ClassSystemException& e) {
        EXPECT_EQ(e.GetID(), "ocos:invoke:InvalidObject");
    }
}

TEST(OcosBindings, SharedFromThisAsDerivedType) {
    int alive = 0;
    auto object = std::make_shared<Counted>(&alive);
    StdShareable& base = *object;
    EXPECT_EQ(base.sharedFromThis<Counted>(), object);
    // An object on the stack has no owning shared_ptr, so there is nothing to share and the call
    // throws.
    Counted unowned(&alive);
    EXPECT_THROW((void)unowned.sharedFromThis<Counted>(), std::bad_weak_ptr);
}

}  // namespace

#pragma once

#include <memory>
#include <string>
#include <type_traits>

// Base classes of module objects that host code sees as handle objects.
//
// A bound class derives from StdShareable (which is a Wrappable) and overrides
// getSharingType() and getFullyQualifiedOcosTypeName(). The class system binds host objects
// to it (BindingRegistry); destroying the module object, on whatever thread, retracts every
// binding to it, so a host object that outlives its module object is reported as invalid
// instead of reaching freed memory.
//
// Sharing types (getSharingType()):
//   0 or 2  the binding holds a shared reference while its host object lives: the object
//           lives at least as long as the host object, and releasing the host object drops
//           that reference (destroying the object when it was the last one).
//   1       (default) the host holds no reference: the module owns the object alone and
//           the host object becomes invalid when the module drops it.
namespace ocos::factory::full {

class Wrappable {
  public:
    Wrappable() = default;
    // A copy is a new object with no bindings of its own.
    Wrappable(const Wrappable&) noexcept {}
    Wrappable& operator=(const Wrappable&) noexcept { return *this; }
    // Retracts every binding to this object (BindingRegistry::retract). Safe on any thread.
    virtual ~Wrappable();
};

class StdShareable : public std::enable_shared_from_this<StdShareable>, public Wrappable {
  public:
    // Defined in the host library, so that the class's type information has one home.
    ~StdShareable() override;

    virtual int getSharingType() const { return 1; }
    // The class's full host name, e.g. "pkg.sub.Class"; used when the object is announced.
    virtual std::string getFullyQualifiedOcosTypeName() const = 0;

    // shared_from_this() as the derived type; null when the object is not a T. Throws
    // std::bad_weak_ptr when the object is not (yet) owned by a std::shared_ptr.
    template <class T>
    std::shared_ptr<T> sharedFromThis() {
        static_assert(std::is_base_of_v<StdShareable, T>);
        return std::dynamic_pointer_cast<T>(shared_from_this());
    }
    template <class T>
    std::shared_ptr<const T> sharedFromThis() const {
        static_assert(std::is_base_of_v<StdShareable, T>);
        return std::dynamic_pointer_cast<const T>(shared_from_this());
    }
    template <class T>
    std::weak_ptr<T> weakFromThis() {
        return sharedFromThis<T>();
    }
};

// Makes the host hold a shared reference to `object` (for sharing types 0 and 2). The
// reference belongs to the host object most recently bound to `object` that holds none yet;
// releasing that host object drops it. Called on the main thread after announce or
// announceForConstructor. A null object raises "ocos:invoke:InvalidObject".
void acquireReference(const std::shared_ptr<StdShareable>& object);

// Drops one shared reference that the host holds to `object` (the newest), destroying the
// object when it was the last reference. No effect when the host holds none. Main thread.
void releaseReference(StdShareable* object);

}  // namespace ocos::factory::full

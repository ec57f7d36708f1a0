#pragma once

#include <type_traits>

#include "ocos/factory/full/Wrappable.hpp"
#include "ocos/internal/Interned.hpp"
#include "ocos/oxArray.hpp"

// The process-wide table of bindings between host objects and module objects.
//
// A host object is bound to at most one module object and records the interned full name of
// its class; a module object may have several host objects (every construction of a class
// whose constructor returns one shared instance yields a new host object bound to it).
//
// Threads: the class system calls announce*, lookup and remove on the main thread. retract is
// called from Wrappable's destructor on whatever thread destroys the object, so every
// operation is guarded by the registry's own mutex; no module code runs under it.
namespace ocos::factory::basic {

class BindingRegistry {
  public:
    // Binds the host object that the class system prepared for a construction to `object`.
    // `constructed` is true when the object was made by the class's constructor for this host
    // object. Raises "ocos:invoke:InvalidObject" for a null object or an unknown or already
    // bound host object.
    static void announceForConstructor(full::Wrappable* object, internal::InternedName className,
                                       HostObject hostObject, bool constructed);

    // Creates a new host object of class `className` bound to `object`, and returns it as a
    // 1x1 handle array that the caller owns (typically stored as an output). Raises
    // "ocos:invoke:InvalidObject" for a null object and "ocos:invoke:UnknownClass" for a class
    // that is not registered.
    static oxArray* announce(full::Wrappable* object, internal::InternedName className);

    // The object is being destroyed: every host object bound to it becomes invalid. Any
    // thread; never throws.
    static void retract(full::Wrappable* object) noexcept;

    // Removes the binding of one host object (which becomes invalid and unknown).
    static void remove(full::Wrappable* object, HostObject hostObject);
    // Removes every binding to `object`.
    static void remove(full::Wrappable* object);

    // The module object bound to `hostObject` when the host object is live, bound, and of
    // class `className`; null otherwise (no object, released, retracted or foreign).
    static full::Wrappable* lookup(HostObject hostObject, internal::InternedName className);

    template <class T>
    static T* lookupAs(HostObject hostObject, internal::InternedName className) {
        static_assert(std::is_base_of_v<full::Wrappable, T>);
        return dynamic_cast<T*>(lookup(hostObject, className));
    }

    // True when `object` is bound to at least one live host object.
    static bool isBound(const full::Wrappable* object);
};

}  // namespace ocos::factory::basic

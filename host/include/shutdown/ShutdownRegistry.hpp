#pragma once

#include <string>

#include "shutdown/ShutdownObject.hpp"

// The host's list of objects to notify at exit, in registration order.
//
// Registration may happen at library load (static initialisation), so the registry is built on
// first use and never destroyed. Every member may be called from any thread; no lock is held
// while an object is called, so an object may unregister itself (or others) from a notification.
// The registry never deletes an object.
class ShutdownRegistry {
  public:
    // Adds `object` at the end of the order. Names are unique: with `replaceExisting` false a
    // name already registered is refused; with true the new object takes the old one's place in
    // the order. Returns whether the object was registered (false for null, refused).
    static bool RegisterObject(ShutdownObject* object, bool replaceExisting);

    // Removes the object of `name`. With `notifyFirst` the object's onShutdown and
    // onFinalShutdown run before it is removed, for a component that leaves before the host
    // exits. Returns whether an object of that name was registered.
    static bool UnregisterObject(const std::string& name, bool notifyFirst);

    static bool IsRegistered(const std::string& name);

    // Whether every registered object agrees to exit (isOkToExit).
    static bool IsOkToExit();

    // The host's exit: onShutdown of every registered object in registration order, then
    // onFinalShutdown of each. An object unregistered meanwhile is not called again; an exception
    // escaping an object is logged and the notification goes on. Objects stay registered.
    static void NotifyExit();
};

#pragma once

#include <optional>

#include "ocos/factory/basic/BindingRegistry.hpp"

// The class system's own use of the binding table, beyond the public registry operations.
namespace ocos::detail {

// A new host object of class `className`, not yet bound (a construction binds it).
HostObject createHostObject(internal::InternedName className);

// The class of a known host object (released ones are unknown), also when its module object
// has gone.
std::optional<internal::InternedName> classOfHostObject(HostObject hostObject);

// Releases a host object: its binding is removed and the shared reference it holds, if any,
// dropped (outside the registry's lock: dropping it may destroy the module object). Raises
// "ocos:invoke:InvalidObject" for an unknown (e.g. already released) host object.
void releaseHostObject(HostObject hostObject);

// Releases every host object (host shutdown and tests).
void releaseAllHostObjects();

std::size_t liveHostObjectCount();

}  // namespace ocos::detail

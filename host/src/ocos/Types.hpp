#pragma once

#include <string>

#include "ocos/oxArray.hpp"

// The type strings of signatures: which are known, and which values they accept.
namespace ocos::detail {

bool isClassTypeName(const std::string& type);
// A type that an input may have (anything but "void"); class names are checked at call time.
bool isKnownInputType(const std::string& type);
bool isKnownResultType(const std::string& type);
// Whether `value` is acceptable for an input of `type`. For a class type only the kind
// (a handle array) is checked here; the object itself is checked by the member.
bool acceptsValue(const std::string& type, const oxArray* value);

}  // namespace ocos::detail

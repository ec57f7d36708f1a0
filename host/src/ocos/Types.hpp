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
// (a handle array) is checked here; the object itself is checked by the member. A "char"
// input holding a NUL character is refused: members read it as a C string (UTF-8 through
// oxArrayToString_UTF8), which would cut it there without a word.
bool acceptsValue(const std::string& type, const oxArray* value);

// What `value` is, for an error that refuses it: its class name, "nothing" for none, and
// "char with a NUL character" for such a character array.
std::string describeValue(const oxArray* value);

}  // namespace ocos::detail

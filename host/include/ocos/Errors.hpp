#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/except/Exception.hpp"
#include "foundation/core/except/MessageId.hpp"

// Errors of the class system. Every misuse of a host class (an unknown class or member, a
// wrong input count or type, a write to a read-only property, a released or foreign object, a
// bad member definition) is raised as a ClassSystemException: a host exception whose message
// identifier has the catalog "ocos:invoke" and one of the keys below, with a readable text
// from the message catalog.
//
// Exceptions thrown by module code inside a member are NOT wrapped: they reach the caller as
// they were thrown.
namespace ocos {

namespace errors {
inline constexpr const char* catalog = "ocos:invoke";

inline constexpr const char* UnknownPackage = "UnknownPackage";  // {0} package
inline constexpr const char* UnknownClass = "UnknownClass";      // {0} class
inline constexpr const char* UnknownMember = "UnknownMember";    // {0} class, {1} member
inline constexpr const char* WrongInputCount =
    "WrongInputCount";  // {0} class, {1} member, {2} count
inline constexpr const char* WrongInputType =
    "WrongInputType";  // {0} " for input N" or "", {1} expected, {2} given
inline constexpr const char* ReadOnlyProperty = "ReadOnlyProperty";  // {0} class, {1} property
inline constexpr const char* AccessDenied = "AccessDenied";  // {0} class, {1} member, {2} level
inline constexpr const char* InvalidObject =
    "InvalidObject";  // {0} what it should be (throwInvalidObject words it)
inline constexpr const char* NoConstructor = "NoConstructor";  // {0} class
inline constexpr const char* BadDefinition = "BadDefinition";  // {0} class, {1} member, {2} reason
inline constexpr const char* UnknownType = "UnknownType";      // {0} type string
inline constexpr const char* ClassExists = "ClassExists";      // {0} class
inline constexpr const char* BadRegistrationMode = "BadRegistrationMode";  // {0} mode
inline constexpr const char* WrongThread = "WrongThread";                  // {0} operation
inline constexpr const char* BadOutput = "BadOutput";                      // {0} class, {1} member
}  // namespace errors

struct ClassSystemError : foundation::core::except::MessageId {
    ClassSystemError(std::string key, std::vector<std::string> arguments)
        : MessageId(errors::catalog, std::move(key), std::move(arguments)) {}
};

using ClassSystemException = foundation::core::except::Exception<ClassSystemError, std::exception>;

[[noreturn]] void throwClassSystemError(const char* key, std::vector<std::string> arguments = {});

// Raises InvalidObject for an object that should be of class `className` (the object's own
// class, or the one its user expects); empty when neither is known.
[[noreturn]] void throwInvalidObject(std::string_view className);

}  // namespace ocos

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ocos/ClassInfo.hpp"
#include "ocos/oxArray.hpp"

// The host-side invocation API: how host code (the program's script bridge, tests) uses host
// classes. Nothing else reaches into class internals.
//
// Inputs are borrowed (the caller keeps and frees them); outputs are new arrays owned by the
// caller. An object is a handle array (the first output of construct, or a method's result);
// copies made with oxDuplicateArray refer to the same host object.
//
// Errors: every misuse is raised as an ocos::ClassSystemException with the catalog
// "ocos:invoke" and a key: UnknownClass, UnknownMember, WrongInputCount, WrongInputType (a
// "char" input holding a NUL character too: members read such an input as a C string),
// ReadOnlyProperty, AccessDenied, InvalidObject (released, destroyed or foreign objects, named
// by their class), NoConstructor, BadOutput, WrongThread. Exceptions thrown by module code
// inside a member pass to the caller unchanged, with their own type.
//
// Access: only members with access level 0 can be used through this API; a property whose get
// or set access is another level is refused with AccessDenied (a property without setter with
// ReadOnlyProperty).
//
// Threads: main thread only (orlix::host::isMainThread()); elsewhere WrongThread is raised.
namespace ocos::invoke {

using Outputs = std::vector<ArrayPtr>;
using Inputs = std::vector<const oxArray*>;

// Constructs an object of class `fullName` ("pkg.sub.Class") with the constructor that takes
// inputs.size() inputs. The result's element 0 is the new object.
Outputs construct(std::string_view fullName, const Inputs& inputs = {});

// Calls the member function or function given the object named `name`, choosing the overload
// by inputs.size(); inputs[0] is the object and decides the class.
Outputs callMethod(std::string_view name, const Inputs& inputs);

// Calls a static method of class `fullName`, the overload chosen by inputs.size().
Outputs callStatic(std::string_view fullName, std::string_view name, const Inputs& inputs = {});

ArrayPtr getProperty(const oxArray* object, std::string_view name);
void setProperty(const oxArray* object, std::string_view name, const oxArray* value);

// Releases the host object of `object`: its binding is removed and, for sharing types 0 and 2,
// its shared reference dropped (which destroys the module object when no one else holds it).
// Any later use of that host object, another release included, raises InvalidObject.
void release(const oxArray* object);

// Introspection (for tests and tools).
struct MemberInfo {
    MemberKind kind = MemberKind::Method;
    std::string name;
    std::string description;
    std::uint32_t attributes = 0;  // methods
    std::string resultType;        // constructors and methods
    std::optional<std::string> selfType;
    std::vector<std::string> inputTypes;
    std::uint32_t flags = 0;  // properties
    int getAccess = 0;
    int setAccess = 0;
    bool hasSetter = false;
};

// Full names of the classes of package `packageFullName`, in registration order. Raises
// UnknownPackage when there is no such package.
std::vector<std::string> listClasses(std::string_view packageFullName);
// The members of class `fullName` in definition order. Raises UnknownClass.
std::vector<MemberInfo> listMembers(std::string_view fullName);

// The full class name of a live host object; nothing for a released or unknown one.
std::optional<std::string> classOf(const oxArray* object);
// Number of host objects not yet released.
std::size_t liveObjectCount();
// Releases every host object (host shutdown, and tests that must leave no object behind).
void releaseAll();

}  // namespace ocos::invoke

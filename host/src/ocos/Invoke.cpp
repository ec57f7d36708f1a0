/*
 * Carries out the host's operations on classes and objects: it finds the class, picks the member,
 * checks the inputs, runs the invoker and takes over the outputs. Calls on an object go from its
 * handle through the binding table to the class name and then the class info, while construction
 * and static calls start from the name. run is the shared path of construct, callMethod and
 * callStatic; properties call their getter or setter directly. Those operations and release insist
 * on the main thread, but the listing functions, classOf, liveObjectCount and releaseAll do not
 * check it.
 */
#include "ocos/invoke/Invoke.hpp"

#include <algorithm>
#include <utility>

#include "Bindings.hpp"
#include "Types.hpp"
#include "ocos/Errors.hpp"
#include "ocos/Package.hpp"
#include "orlix/host/MainThread.hpp"
#include "runtime/Subsystems.hpp"

namespace ocos::invoke {

namespace {

void requireMainThread(const char* operation) {
    if (!orlix::host::isMainThread()) {
        throwClassSystemError(errors::WrongThread, {operation});
    }
}

const COSClassInfo& classNamed(std::string_view fullName) {
    const COSClassInfo* info = findClass(fullName);
    if (info == nullptr) {
        throwClassSystemError(errors::UnknownClass, {std::string(fullName)});
    }
    return *info;
}

// Uses only the first element of the array. A handle can outlive its host object, so the table is
// asked on each use; the error takes the class name from the handle because the record may be
// gone.
HostObject hostObjectOf(const oxArray* object) {
    const HostObject host = omGetArrayElement(object, 0);
    if (!host || !detail::classOfHostObject(host)) {
        throwInvalidObject(host.className.str());
    }
    return host;
}

const COSClassInfo& classOfObject(const oxArray* object, HostObject* host = nullptr) {
    const HostObject found = hostObjectOf(object);
    if (host != nullptr) {
        *host = found;
    }
    // The optional has a value here, as hostObjectOf has just found the same id. The class comes
    // from the table, not from the handle.
    return classNamed(detail::classOfHostObject(found)->str());
}

// The overload of `name` of `kind` that takes `count` inputs.
const MemberDefinition& chooseOverload(const COSClassInfo& info, MemberKind kind,
                                       std::string_view name, std::size_t count) {
    // Separates two errors: if foo exists with 1 and 2 inputs, a call with 3 reports a wrong input
    // count, while a name that never matched reports an unknown member. Constructors match by
    // kind, whatever name is passed.
    bool named = false;
    for (const auto& member : info.getMembers()) {
        if (member.kind != kind || (kind != MemberKind::Constructor && member.name != name)) {
            continue;
        }
        named = true;
        if (member.signature.inputCount() == count) {
            return member;
        }
    }
    if (!named) {
        if (kind == MemberKind::Constructor) {
            throwClassSystemError(errors::NoConstructor, {info.getFullName()});
        }
        throwClassSystemError(errors::UnknownMember, {info.getFullName(), std::string(name)});
    }
    throwClassSystemError(errors::WrongInputCount,
                          {info.getFullName(), std::string(name), std::to_string(count)});
}

const MemberDefinition& propertyNamed(const COSClassInfo& info, std::string_view name) {
    for (const auto& member : info.getMembers()) {
        if (member.kind == MemberKind::Property && member.name == name) {
            return member;
        }
    }
    throwClassSystemError(errors::UnknownMember, {info.getFullName(), std::string(name)});
}

// Expects the member to come from chooseOverload, so that inputs.size() equals its input count and
// each index has a declared type. Positions in the message start at 1.
void checkInputs(const MemberDefinition& member, const Inputs& inputs) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& type = member.signature.inputType(i);
        if (!detail::acceptsValue(type, inputs[i])) {
            throwClassSystemError(errors::WrongInputType, {" for input " + std::to_string(i + 1),
                                                           type, detail::describeValue(inputs[i])});
        }
    }
}

// Runs one call. `prepared` (a constructor's host object) becomes plhs[0]. Outputs left by a
// failed call are freed; the outputs counted by the member are returned.
Outputs run(const COSClassInfo& info, const MemberDefinition& member, const Inputs& inputs,
            oxArray* prepared = nullptr) {
    // Has at least one slot even when the member declares no output, so plhs[0] exists for the
    // prepared handle.
    std::vector<oxArray*> plhs(std::max<std::size_t>(1, member.signature.outputCount()), nullptr);
    // Frees what is left in plhs on return and on a throw, including arrays the member stored
    // beyond the number it reported.
    struct Guard {
        std::vector<oxArray*>& arrays;
        ~Guard() {
            for (oxArray* array : arrays) {
                oxDestroyArray(array);
            }
        }
    } guard{plhs};
    // Stored only once the guard exists, so the handle is freed if an input check throws.
    plhs[0] = prepared;
    checkInputs(member, inputs);
    std::vector<const oxArray*> prhs(inputs.begin(), inputs.end());
    int nlhs = 0;
    member.call(nlhs, plhs.data(), static_cast<int>(prhs.size()), prhs.data());
    // The member sets nlhs itself, so it is checked before it serves as a bound. With no declared
    // outputs there is one slot: 0 and 1 pass, 2 throws.
    if (nlhs < 0 || static_cast<std::size_t>(nlhs) > plhs.size()) {
        throwClassSystemError(errors::BadOutput, {info.getFullName(), member.name});
    }
    Outputs outputs;
    for (int i = 0; i < nlhs; ++i) {
        if (plhs[i] == nullptr) {
            throwClassSystemError(errors::BadOutput, {info.getFullName(), member.name});
        }
        // Leaves null in the slot, as the guard would otherwise free an array that the result now
        // owns.
        outputs.emplace_back(std::exchange(plhs[i], nullptr));
    }
    return outputs;
}

}  // namespace

Outputs construct(std::string_view fullName, const Inputs& inputs) {
    requireMainThread("construct");
    const COSClassInfo& info = classNamed(fullName);
    const MemberDefinition& constructor =
        chooseOverload(info, MemberKind::Constructor, info.getShortName(), inputs.size());
    // Created after the class and overload are found, so a call that fails on either leaves no
    // host object behind.
    const HostObject host = detail::createHostObject(info.getInternedName());
    try {
        Outputs outputs = run(info, constructor, inputs, oxCreateHandleArray(host));
        // A constructor reporting no outputs has not handed back the handle, which run has freed
        // by now; throwing here also releases the host object.
        if (outputs.empty()) {
            throwClassSystemError(errors::BadOutput, {info.getFullName(), info.getShortName()});
        }
        return outputs;
    } catch (...) {
        // The host never received a handle, so it could not release this record itself. Any shared
        // reference the record holds is dropped too.
        detail::releaseHostObject(host);
        throw;
    }
}

Outputs callMethod(std::string_view name, const Inputs& inputs) {
    requireMainThread("callMethod");
    if (inputs.empty()) {
        throwInvalidObject({});
    }
    const COSClassInfo& info = classOfObject(inputs.front());
    // The object counts as an input: calling add on a box with x passes {box, x} and picks the
    // overload with 2 inputs.
    return run(info, chooseOverload(info, MemberKind::Method, name, inputs.size()), inputs);
}

Outputs callStatic(std::string_view fullName, std::string_view name, const Inputs& inputs) {
    requireMainThread("callStatic");
    const COSClassInfo& info = classNamed(fullName);
    return run(info, chooseOverload(info, MemberKind::StaticMethod, name, inputs.size()), inputs);
}

ArrayPtr getProperty(const oxArray* object, std::string_view name) {
    requireMainThread("getProperty");
    HostObject host;
    const COSClassInfo& info = classOfObject(object, &host);
    const MemberDefinition& property = propertyNamed(info, name);
    // Any level other than 0 is refused, whoever calls, and the level is shown in the message.
    if (property.getAccess != 0) {
        throwClassSystemError(errors::AccessDenied, {info.getFullName(), property.name,
                                                     std::to_string(property.getAccess)});
    }
    ArrayPtr value(property.get(host));
    if (!value) {
        throwClassSystemError(errors::BadOutput, {info.getFullName(), property.name});
    }
    return value;
}

void setProperty(const oxArray* object, std::string_view name, const oxArray* value) {
    requireMainThread("setProperty");
    HostObject host;
    const COSClassInfo& info = classOfObject(object, &host);
    const MemberDefinition& property = propertyNamed(info, name);
    // Tested before the access level, so a property without a setter is reported as read-only even
    // if its setAccess is not 0.
    if (!property.set) {
        throwClassSystemError(errors::ReadOnlyProperty, {info.getFullName(), property.name});
    }
    if (property.setAccess != 0) {
        throwClassSystemError(errors::AccessDenied, {info.getFullName(), property.name,
                                                     std::to_string(property.setAccess)});
    }
    if (value == nullptr) {
        throwClassSystemError(errors::WrongInputType, {"", "a value", "nothing"});
    }
    property.set(host, value);
}

void release(const oxArray* object) {
    requireMainThread("release");
    // Handle arrays to this object may still exist; using one later raises InvalidObject, as does
    // a second release.
    detail::releaseHostObject(hostObjectOf(object));
}

std::vector<std::string> listClasses(std::string_view packageFullName) {
    const Package* package = findPackage(packageFullName);
    if (package == nullptr) {
        throwClassSystemError(errors::UnknownPackage, {std::string(packageFullName)});
    }
    return package->getClassNames();
}

// Describes members without giving out their callables; hasSetter only tells whether one is there.
std::vector<MemberInfo> listMembers(std::string_view fullName) {
    std::vector<MemberInfo> members;
    for (const auto& member : classNamed(fullName).getMembers()) {
        MemberInfo out;
        out.kind = member.kind;
        out.name = member.name;
        out.description = member.description;
        out.attributes = member.attributes.bits;
        out.resultType = member.signature.resultType;
        out.selfType = member.signature.selfType;
        out.inputTypes = member.signature.inputTypes;
        out.flags = member.flags;
        out.getAccess = member.getAccess;
        out.setAccess = member.setAccess;
        out.hasSetter = static_cast<bool>(member.set);
        members.push_back(std::move(out));
    }
    return members;
}

// Returns nothing for a released or unknown host object where hostObjectOf would throw. An object
// whose module side was destroyed still reports its class.
std::optional<std::string> classOf(const oxArray* object) {
    const auto name = detail::classOfHostObject(omGetArrayElement(object, 0));
    if (!name) {
        return std::nullopt;
    }
    return name->str();
}

std::size_t liveObjectCount() {
    return detail::liveHostObjectCount();
}

void releaseAll() {
    detail::releaseAllHostObjects();
}

}  // namespace ocos::invoke

namespace orlix::host::detail {
// Dropping the last references runs destructors of module objects, so their code must still be
// loaded at this point.
void stopClassSystem() {
    ocos::invoke::releaseAll();
}
}  // namespace orlix::host::detail

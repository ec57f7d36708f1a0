/*
 * Builds the member list of a class and checks each definition as it is added, so calls can later
 * pick an overload by kind, name and input count alone. attach sets the class names and then lets
 * defineMembers run; addMethod turns a method description into a definition and sends it through
 * the same addMember checks. The helpers at the end connect module objects to the binding table,
 * one checking that a self pointer is bound, the other giving a shared object a host handle.
 */
#include "ocos/factory/ClassInfo.hpp"

#include <algorithm>

#include "Types.hpp"
#include "ocos/Errors.hpp"

namespace ocos {

namespace {

bool isStaticKind(MemberKind kind) {
    return kind == MemberKind::StaticMethod;
}

}  // namespace

COSClassInfo::COSClassInfo(std::string shortName, std::string description)
    : shortName_(std::move(shortName)), description_(std::move(description)) {}

COSClassInfo::~COSClassInfo() = default;

void COSClassInfo::attach(const std::string& fullName) {
    fullName_ = fullName;
    internedName_ = internal::makeInterned(fullName);
    // Must come after the names are set: addMember compares self, result and input types with
    // fullName_ and puts it in its errors.
    defineMembers();
}

void COSClassInfo::addMember(MemberDefinition member) {
    // Throws, so nothing after a failed check runs. It reads member.name and so must not be used
    // once member has been moved into members_.
    auto bad = [&](const std::string& reason) {
        throwClassSystemError(errors::BadDefinition, {fullName_, member.name, reason});
    };
    if (member.name.empty()) {
        bad("a member needs a name");
    }
    const auto& signature = member.signature;
    if (member.kind == MemberKind::Property) {
        if (!member.get) {
            bad("a property needs a getter");
        }
        // A property shares its name with no member of any kind, while functions may share one as
        // overloads.
        for (const auto& other : members_) {
            if (other.name == member.name) {
                bad("the name is already used by another member");
            }
        }
        members_.push_back(std::move(member));
        return;
    }

    if (!member.call) {
        bad("no invoker");
    }
    for (const auto& type : signature.inputTypes) {
        if (!detail::isKnownInputType(type)) {
            throwClassSystemError(errors::UnknownType, {type});
        }
    }
    if (!detail::isKnownResultType(signature.resultType)) {
        throwClassSystemError(errors::UnknownType, {signature.resultType});
    }
    switch (member.kind) {
        case MemberKind::Constructor:
            if (signature.selfType || signature.resultType != fullName_) {
                bad("a constructor returns its class and has no self type");
            }
            break;
        case MemberKind::Method:
            // For a class p.Box, a member function has self type p.Box; a function given the
            // object has no self type and lists p.Box as its first input.
            if (member.attributes.isMemberFunction()) {
                if (!signature.selfType || *signature.selfType != fullName_) {
                    bad("a member function has the class as its self type");
                }
            } else if (signature.selfType || signature.inputTypes.empty() ||
                       signature.inputTypes.front() != fullName_) {
                bad("a function given the object has no self type and the class as first input");
            }
            break;
        case MemberKind::StaticMethod:
            if (signature.selfType) {
                bad("a static method has no self type");
            }
            break;
        case MemberKind::Property:
            break;
    }
    for (const auto& other : members_) {
        if (other.name != member.name) {
            continue;
        }
        if (other.kind == MemberKind::Property) {
            bad("the name is already used by a property");
        }
        // Input types do not tell overloads apart: two methods of one name with 2 inputs each
        // collide even if the types differ. A static method and an ordinary one may share both
        // name and count.
        if (other.kind == member.kind && isStaticKind(other.kind) == isStaticKind(member.kind) &&
            other.signature.inputCount() == signature.inputCount()) {
            bad("an overload with the same number of inputs exists");
        }
    }
    members_.push_back(std::move(member));
}

namespace factory {

void OcosFactoryClassInfo::addMethod(const OcosMethod& method, Signature signature,
                                     MethodFunction invoker) {
    MemberDefinition member;
    member.kind = method.getAttributes().isStatic() ? MemberKind::StaticMethod : MemberKind::Method;
    member.name = method.getName();
    member.description = method.getDescription();
    member.attributes = method.getAttributes();
    member.signature = std::move(signature);
    member.call = std::move(invoker);
    addMember(std::move(member));
}

namespace impl {

// Looks up the address without reading the object, so the pointer need not lead to a live one.
void validateSelfPointer(const full::Wrappable* self, const std::string& className) {
    if (self == nullptr || !basic::BindingRegistry::isBound(self)) {
        throwInvalidObject(className);
    }
}

oxArray* announceShared(const std::shared_ptr<full::StdShareable>& object) {
    if (!object) {
        throwInvalidObject({});
    }
    // Announcing first creates a record without a reference, which acquireReference then fills as
    // the newest. In the reverse order the reference would land in an older record or in spare.
    ArrayPtr handle(basic::BindingRegistry::announce(
        object.get(), internal::makeInterned(object->getFullyQualifiedOcosTypeName())));
    const int sharing = object->getSharingType();
    // With other sharing values the table takes no reference, so the handle does not keep the
    // object alive.
    if (sharing == 0 || sharing == 2) {
        full::acquireReference(object);
    }
    return handle.release();
}

}  // namespace impl
}  // namespace factory
}  // namespace ocos

#pragma once

#include <algorithm>
#include <memory>
#include <type_traits>

#include "ocos/ClassInfo.hpp"
#include "ocos/Errors.hpp"
#include "ocos/factory/basic/BindingRegistry.hpp"
#include "ocos/factory/full/Wrappable.hpp"

// The binding kit: class-info templates for handle classes of StdShareable module objects.
//
//     class COSCounter : public ocos::factory::StdShareableHandleClassInfo<Counter> {
//       public:
//         COSCounter() : StdShareableHandleClassInfo("Counter", "A counter") {}
//       protected:
//         void defineMembers() override;   // addConstructor, addMethod, addProperty ...
//     };
//     package->addClass(std::make_unique<COSCounter>(), 2);
//
// Main thread only (the class system's rule).
namespace ocos::factory {

namespace impl {

// Raises "ocos:invoke:InvalidObject" unless `self` is a live module object bound to a host
// object: null (an empty or foreign first input gives null), released and destroyed objects
// are all rejected.
void validateSelfPointer(const full::Wrappable* self, const std::string& className = {});

// The module object bound to element 0 of `input` under `className`, null when there is none.
template <class T>
T* selfFromInput(const oxArray* input, internal::InternedName className) {
    return basic::BindingRegistry::lookupAs<T>(omGetArrayElement(input, 0), className);
}

// Shows an object made by the module to host code: announces it under its own full name and,
// for sharing types 0 and 2, makes the new host object hold a shared reference. Returns the
// handle array (owned by the caller, usually stored as an output).
oxArray* announceShared(const std::shared_ptr<full::StdShareable>& object);

}  // namespace impl

class OcosFactoryClassInfo : public COSClassInfo {
  public:
    using COSClassInfo::COSClassInfo;

  protected:
    // A member function, a function given the object or a static method, as the attribute word
    // says (see MethodAttributes). Overloads share a name and differ in their input count.
    void addMethod(const OcosMethod& method, Signature signature, MethodFunction invoker);
};

// A property of a class whose objects are T. The getter returns a new array (owned by the
// class system); the setter reads the value (borrowed). No setter: read-only.
template <class T>
struct OcosProperty {
    using Getter = std::function<oxArray*(T& self)>;
    using Setter = std::function<void(T& self, const oxArray* value)>;

    OcosProperty(std::string name, std::string description, std::uint32_t flags, Getter getter,
                 Setter setter = {})
        : name(std::move(name))
        , description(std::move(description))
        , flags(flags)
        , getter(std::move(getter))
        , setter(std::move(setter)) {}

    std::string name;
    std::string description;
    std::uint32_t flags;
    Getter getter;
    Setter setter;
};

// A handle class of T. `Abstract` classes have no constructor.
template <class T, bool Abstract>
class HandleClassInfo : public OcosFactoryClassInfo {
    static_assert(std::is_base_of_v<full::Wrappable, T>, "bound classes derive from Wrappable");

  public:
    using OcosFactoryClassInfo::OcosFactoryClassInfo;
    // Makes the module object of one construction from its inputs (borrowed).
    using Factory = std::function<std::shared_ptr<T>(int nrhs, const oxArray* prhs[])>;

  protected:
    // A constructor: the signature's result type is the class's full name, with no self type.
    void addConstructor(Signature signature, Factory factory) requires(!Abstract) {
        MemberDefinition member;
        member.kind = MemberKind::Constructor;
        member.name = getShortName();
        member.signature = std::move(signature);
        member.call = [this, factory = std::move(factory)](int& nlhs, oxArray* plhs[], int nrhs,
                                                           const oxArray* prhs[]) {
            std::shared_ptr<T> object = factory(nrhs, prhs);
            if (!object) {
                throwClassSystemError(errors::BadOutput, {getFullName(), getShortName()});
            }
            bindConstructed(object, cosiGetArrayElement(plhs[0], 0));
            nlhs = std::max(nlhs, 1);
        };
        addMember(std::move(member));
    }

    void addProperty(OcosProperty<T> property) {
        MemberDefinition member;
        member.kind = MemberKind::Property;
        member.name = std::move(property.name);
        member.description = std::move(property.description);
        member.flags = property.flags;
        member.getAccess = getAccessFromFlags(property.flags);
        member.setAccess = setAccessFromFlags(property.flags);
        if (property.getter) {
            member.get = [this, getter = std::move(property.getter)](HostObject host) {
                return getter(resolve(host));
            };
        }
        if (property.setter) {
            member.set = [this, setter = std::move(property.setter)](HostObject host,
                                                                     const oxArray* value) {
                setter(resolve(host), value);
            };
        }
        addMember(std::move(member));
    }

    // Binds the host object prepared for a construction to its new module object.
    virtual void bindConstructed(const std::shared_ptr<T>& object, HostObject hostObject) {
        basic::BindingRegistry::announceForConstructor(object.get(), getInternedName(), hostObject,
                                                       true);
    }

  private:
    T& resolve(HostObject host) const {
        T* self = basic::BindingRegistry::lookupAs<T>(host, getInternedName());
        impl::validateSelfPointer(self, getFullName());
        return *self;
    }
};

// The handle class of a StdShareable T: constructed objects are bound to their host object and,
// for sharing types 0 and 2, held by it through a shared reference until it is released.
template <class T>
class StdShareableHandleClassInfo : public HandleClassInfo<T, false> {
    static_assert(std::is_base_of_v<full::StdShareable, T>);

  public:
    using HandleClassInfo<T, false>::HandleClassInfo;

  protected:
    void bindConstructed(const std::shared_ptr<T>& object, HostObject hostObject) override {
        HandleClassInfo<T, false>::bindConstructed(object, hostObject);
        const int sharing = object->getSharingType();
        if (sharing == 0 || sharing == 2) {
            full::acquireReference(object);
        }
    }
};

}  // namespace ocos::factory

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ocos/factory/Members.hpp"
#include "ocos/internal/Interned.hpp"
#include "ocos/oxArray.hpp"

// The description of one host class: its names and its member table.
//
// A binding derives a class-info from ocos::factory::StdShareableHandleClassInfo<T> (which
// derives from this), gives the short name and description to its constructor, and overrides
// defineMembers() to fill the member table. The package's addClass owns the class-info from
// then on, sets its full name and calls defineMembers() once.
//
// Threads: built and registered on the main thread (registration is guarded, so a stray
// registration elsewhere cannot corrupt the table); the member table never changes after
// registration, so the invocation API reads it without a lock.
namespace ocos {

class Package;

enum class MemberKind { Constructor, Method, StaticMethod, Property };

struct MemberDefinition {
    MemberKind kind = MemberKind::Method;
    std::string name;
    std::string description;
    factory::MethodAttributes attributes;  // methods and static methods
    factory::Signature signature;          // constructors, methods, static methods
    // Constructors, methods, static methods. A constructor gets, in plhs[0], the handle array of
    // the host object prepared for it, and binds it.
    factory::MethodFunction call;
    // Properties.
    std::uint32_t flags = 0;
    int getAccess = 0;
    int setAccess = 0;
    std::function<oxArray*(HostObject)> get;
    std::function<void(HostObject, const oxArray*)> set;  // empty: no setter
};

class COSClassInfo {
  public:
    COSClassInfo(std::string shortName, std::string description);
    virtual ~COSClassInfo();
    COSClassInfo(const COSClassInfo&) = delete;
    COSClassInfo& operator=(const COSClassInfo&) = delete;

    const std::string& getShortName() const { return shortName_; }
    const std::string& getDescription() const { return description_; }
    // "pkg.sub.Class"; empty until the class is added to a package.
    const std::string& getFullName() const { return fullName_; }
    internal::InternedName getInternedName() const { return internedName_; }
    // In definition order.
    const std::vector<MemberDefinition>& getMembers() const { return members_; }

  protected:
    // Defines the members, in order. Called once, when the class is added to a package.
    virtual void defineMembers() = 0;

    // Adds one member after checking it against the table (raises "ocos:invoke:BadDefinition"
    // or "ocos:invoke:UnknownType").
    void addMember(MemberDefinition member);

  private:
    friend class Package;
    void attach(const std::string& fullName);

    std::string shortName_;
    std::string description_;
    std::string fullName_;
    internal::InternedName internedName_;
    std::vector<MemberDefinition> members_;
};

}  // namespace ocos

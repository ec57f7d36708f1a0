#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ocos/ClassInfo.hpp"

// Packages: the named, nested namespaces of host classes ("dashboard.internal").
//
// Packages live for the whole process; omGetGlobalPackage / omGetSubPackage create a package
// on first use and return the same one afterwards. A package owns the class-infos added to it.
//
// Threads: registration is meant for the main thread (module initialisation); the tables are
// guarded by a mutex all the same. Lookups may run on any thread.
namespace ocos {

class Package {
  public:
    // Registration modes of addClass.
    static constexpr int FailIfExists = 0;  // a class of the same name raises ClassExists
    static constexpr int KeepExisting = 2;  // a class of the same name is kept; `info` discarded

    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    const std::string& getName() const { return name_; }
    const std::string& getFullName() const { return fullName_; }

    // Adds a class: sets its full name, runs its defineMembers() and registers it. Returns
    // false when mode 2 found a class of that name already registered (nothing changes). An
    // error while defining members leaves the class unregistered and passes on. Other modes
    // raise "ocos:invoke:BadRegistrationMode".
    bool addClass(std::unique_ptr<COSClassInfo> info, int mode);

    // Registered classes, by short name; null when there is none.
    COSClassInfo* findClass(std::string_view shortName) const;
    // Full names of the registered classes, in registration order.
    std::vector<std::string> getClassNames() const;

  private:
    friend Package* omGetGlobalPackage(std::string_view name);
    friend Package* omGetSubPackage(Package* package, std::string_view name);
    friend Package* findPackage(std::string_view fullName);
    Package(std::string name, Package* parent);

    std::string name_;
    std::string fullName_;
    std::vector<std::unique_ptr<COSClassInfo>> classes_;
    std::vector<std::unique_ptr<Package>> subpackages_;
};

// The top-level package `name`, created on first use. Raises "ocos:invoke:UnknownPackage" for
// an empty name or one with a '.'.
Package* omGetGlobalPackage(std::string_view name);
// The sub-package `name` of `package`, created on first use. Same errors; a null package too.
Package* omGetSubPackage(Package* package, std::string_view name);

// Lookups that create nothing: null when absent.
Package* findPackage(std::string_view fullName);
COSClassInfo* findClass(std::string_view fullName);
COSClassInfo* findClass(internal::InternedName fullName);

}  // namespace ocos

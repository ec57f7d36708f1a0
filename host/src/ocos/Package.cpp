/*
 * Keeps a process-wide tree of packages and, beside it, a flat index from full class name to
 * class-info. Packages own their subpackages and the class-infos added to them, so the pointers
 * handed out and those in the index own nothing. One mutex guards the tree, the class lists and
 * the index. omGetGlobalPackage and omGetSubPackage create a package on first request, while
 * findPackage and the findClass functions only look up.
 */
#include "ocos/Package.hpp"

#include <map>
#include <mutex>

#include "ocos/Errors.hpp"

namespace ocos {

namespace {

struct Packages {
    std::mutex mutex;
    std::vector<std::unique_ptr<Package>> roots;
    // std::less<> lets findClass search with a string_view without building a std::string first.
    std::map<std::string, COSClassInfo*, std::less<>> classesByFullName;
};

Packages& packages() {
    // Never destroyed: class-infos are read by objects destroyed during static destruction.
    static Packages* instance = new Packages;
    return *instance;
}

// A dot is refused because findPackage splits full names at dots and could never reach a package
// whose own name held one.
void checkName(std::string_view name) {
    if (name.empty() || name.find('.') != std::string_view::npos) {
        throwClassSystemError(errors::UnknownPackage, {std::string(name)});
    }
}

}  // namespace

// fullName_ is built from name_, as the parameter has been moved from by then, so name_ must be
// declared first. A package "b" under "a" becomes "a.b".
Package::Package(std::string name, Package* parent)
    : name_(std::move(name))
    , fullName_(parent != nullptr ? parent->fullName_ + "." + name_ : name_) {}

// Returns true when the info was added. If the name is taken, KeepExisting returns false and the
// passed info is destroyed, while FailIfExists throws.
bool Package::addClass(std::unique_ptr<COSClassInfo> info, int mode) {
    if (mode != FailIfExists && mode != KeepExisting) {
        throwClassSystemError(errors::BadRegistrationMode, {std::to_string(mode)});
    }
    if (!info || info->getShortName().empty() ||
        info->getShortName().find('.') != std::string::npos) {
        throwClassSystemError(errors::BadDefinition,
                              {fullName_, info ? info->getShortName() : "", "not a class name"});
    }
    const std::string fullName = fullName_ + "." + info->getShortName();
    // Reads the index, so both calls below are made with the mutex held.
    auto exists = [&](Packages& p) {
        if (p.classesByFullName.count(fullName) == 0) {
            return false;
        }
        if (mode == KeepExisting) {
            return true;
        }
        throwClassSystemError(errors::ClassExists, {fullName});
    };
    Packages& p = packages();
    {
        std::lock_guard lock(p.mutex);
        if (exists(p)) {
            return false;
        }
    }
    // The binding's member table runs unlocked: it is module code.
    info->attach(fullName);
    // The name is looked up again because another thread may have registered it while attach() ran
    // without the lock.
    std::lock_guard lock(p.mutex);
    if (exists(p)) {
        return false;
    }
    // The raw pointer must be taken before info is moved from. Moving the unique_ptr leaves the
    // object where it is, so the index entry stays valid.
    p.classesByFullName.emplace(fullName, info.get());
    classes_.push_back(std::move(info));
    return true;
}

COSClassInfo* Package::findClass(std::string_view shortName) const {
    std::lock_guard lock(packages().mutex);
    for (const auto& info : classes_) {
        if (info->getShortName() == shortName) {
            return info.get();
        }
    }
    return nullptr;
}

// Gives full names, in the order in which the classes were added.
std::vector<std::string> Package::getClassNames() const {
    std::lock_guard lock(packages().mutex);
    std::vector<std::string> names;
    for (const auto& info : classes_) {
        names.push_back(info->getFullName());
    }
    return names;
}

Package* omGetGlobalPackage(std::string_view name) {
    checkName(name);
    Packages& p = packages();
    std::lock_guard lock(p.mutex);
    for (const auto& root : p.roots) {
        if (root->name_ == name) {
            return root.get();
        }
    }
    p.roots.push_back(std::unique_ptr<Package>(new Package(std::string(name), nullptr)));
    return p.roots.back().get();
}

Package* omGetSubPackage(Package* package, std::string_view name) {
    if (package == nullptr) {
        throwClassSystemError(errors::UnknownPackage, {std::string(name)});
    }
    checkName(name);
    std::lock_guard lock(packages().mutex);
    for (const auto& sub : package->subpackages_) {
        if (sub->name_ == name) {
            return sub.get();
        }
    }
    package->subpackages_.push_back(
        std::unique_ptr<Package>(new Package(std::string(name), package)));
    return package->subpackages_.back().get();
}

// Walks one level per name part: for "a.b" it looks for "a" among the roots, then for "b" among
// the subpackages of "a". An unknown part or an empty name gives null, and nothing is created.
Package* findPackage(std::string_view fullName) {
    Packages& p = packages();
    std::lock_guard lock(p.mutex);
    const std::vector<std::unique_ptr<Package>>* level = &p.roots;
    Package* found = nullptr;
    while (!fullName.empty()) {
        const auto dot = fullName.find('.');
        const std::string_view part = fullName.substr(0, dot);
        found = nullptr;
        for (const auto& candidate : *level) {
            if (candidate->name_ == part) {
                found = candidate.get();
                break;
            }
        }
        if (found == nullptr) {
            return nullptr;
        }
        level = &found->subpackages_;
        fullName = dot == std::string_view::npos ? std::string_view() : fullName.substr(dot + 1);
    }
    return found;
}

COSClassInfo* findClass(std::string_view fullName) {
    Packages& p = packages();
    std::lock_guard lock(p.mutex);
    auto it = p.classesByFullName.find(fullName);
    return it != p.classesByFullName.end() ? it->second : nullptr;
}

COSClassInfo* findClass(internal::InternedName fullName) {
    return findClass(fullName.str());
}

}  // namespace ocos

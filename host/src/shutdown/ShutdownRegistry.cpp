#include "shutdown/ShutdownRegistry.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "runtime/HostLog.hpp"

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<ShutdownObject*> objects;  // registration order; not owned

    bool contains(const ShutdownObject* object) const {
        return std::find(objects.begin(), objects.end(), object) != objects.end();
    }
};

// Never destroyed: objects register during static initialisation of libraries and unregister
// during their static destruction, in an order the registry cannot know.
Registry& registry() {
    static auto* const instance = new Registry;
    return *instance;
}

// Calls one object; an exception is logged, not passed on. Returns whether the call succeeded.
template <class Call>
bool notify(ShutdownObject& object, const char* what, Call call) {
    try {
        call();
        return true;
    } catch (const std::exception& error) {
        orlix::host::detail::logHostError(
            "shutdown", object.name() + " failed in " + what + ": " + error.what());
    } catch (...) {
        orlix::host::detail::logHostError("shutdown",
                                          object.name() + " failed in " + what + ": unknown error");
    }
    return false;
}

}  // namespace

bool ShutdownRegistry::RegisterObject(ShutdownObject* object, bool replaceExisting) {
    if (object == nullptr) {
        orlix::host::detail::logHostError("shutdown", "refused to register a null object");
        return false;
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto same =
        std::find_if(r.objects.begin(), r.objects.end(),
                     [&](const ShutdownObject* o) { return o->name() == object->name(); });
    if (same == r.objects.end()) {
        r.objects.push_back(object);
        return true;
    }
    if (!replaceExisting) {
        orlix::host::detail::logHostError(
            "shutdown", "refused to register a second object named " + object->name());
        return false;
    }
    *same = object;
    return true;
}

bool ShutdownRegistry::UnregisterObject(const std::string& name, bool notifyFirst) {
    ShutdownObject* removed = nullptr;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        const auto found = std::find_if(r.objects.begin(), r.objects.end(),
                                        [&](const ShutdownObject* o) { return o->name() == name; });
        if (found == r.objects.end()) {
            return false;
        }
        removed = *found;
        r.objects.erase(found);
    }
    if (notifyFirst) {
        notify(*removed, "onShutdown", [&] { removed->onShutdown(); });
        notify(*removed, "onFinalShutdown", [&] { removed->onFinalShutdown(); });
    }
    return true;
}

bool ShutdownRegistry::IsRegistered(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return std::any_of(r.objects.begin(), r.objects.end(),
                       [&](const ShutdownObject* o) { return o->name() == name; });
}

bool ShutdownRegistry::IsOkToExit() {
    std::vector<ShutdownObject*> snapshot;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        snapshot = r.objects;
    }
    // Every object is asked; one that fails to answer counts as a refusal.
    bool ok = true;
    for (ShutdownObject* object : snapshot) {
        bool agrees = false;
        if (!notify(*object, "isOkToExit", [&] { agrees = object->isOkToExit(); }) || !agrees) {
            ok = false;
        }
    }
    return ok;
}

void ShutdownRegistry::NotifyExit() {
    auto& r = registry();
    std::vector<ShutdownObject*> snapshot;
    {
        std::lock_guard lock(r.mutex);
        snapshot = r.objects;
    }
    // Each object is checked again just before its call, so one unregistered (and perhaps
    // deleted by its owner) by an earlier notification is not touched.
    const auto stillRegistered = [&](ShutdownObject* object) {
        std::lock_guard lock(r.mutex);
        return r.contains(object);
    };
    for (ShutdownObject* object : snapshot) {
        if (stillRegistered(object)) {
            notify(*object, "onShutdown", [&] { object->onShutdown(); });
        }
    }
    for (ShutdownObject* object : snapshot) {
        if (stillRegistered(object)) {
            notify(*object, "onFinalShutdown", [&] { object->onFinalShutdown(); });
        }
    }
}

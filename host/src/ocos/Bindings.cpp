/*
 * Keeps the process-wide table that links host object ids to module objects, guarded by one mutex.
 * A record enters either through createHostObject, unbound until announceForConstructor fills it
 * in, or through announce, which creates and binds in one step. The id records and the reverse
 * index from module object to ids change together under the lock. A shared reference sits in a
 * record, or in the spare list when no record of its object has room. The mutex is not recursive,
 * and dropping a last reference runs ~Wrappable, which locks it again through retract, so
 * references are moved out first and dropped after unlocking.
 */
#include "Bindings.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ocos/Errors.hpp"
#include "ocos/Package.hpp"

namespace ocos {

using factory::full::StdShareable;
using factory::full::Wrappable;
using internal::InternedName;

namespace {

// Passes through three states: created (object null, bound false), bound (object set, bound true)
// and retracted (object null, bound true). Releasing the host object erases the record.
struct HostRecord {
    InternedName className;
    Wrappable* object = nullptr;  // null: not bound yet, or the object was destroyed
    bool bound = false;           // was bound once (a retracted record keeps this)
    bool constructed = false;
    std::shared_ptr<StdShareable> reference;  // the host's shared reference (sharing 0, 2)
};

// Invariant: an id is listed in hostsOf[object] while hosts[id].object is that object, and a list
// that becomes empty is erased. isBound depends on this, as it tests only for the key.
struct Table {
    std::mutex mutex;
    // Counts up and is not reset by releaseAllHostObjects, so a handle kept from a released host
    // object does not match a newer record.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, HostRecord> hosts;
    // Host objects of each module object, oldest first.
    std::unordered_map<const Wrappable*, std::vector<std::uint64_t>> hostsOf;
    // References acquired when no host object was waiting for one.
    std::unordered_map<const Wrappable*, std::vector<std::shared_ptr<StdShareable>>> spare;
};

Table& table() {
    // Never destroyed: module objects may be destroyed (and retract) during static destruction.
    static Table* instance = new Table;
    return *instance;
}

[[noreturn]] void invalid(InternedName className) {
    throwInvalidObject(className.str());
}

// The caller must hold t.mutex. Appending keeps the newest id last, where the reverse searches for
// references start.
void bindLocked(Table& t, std::uint64_t id, HostRecord& record, Wrappable* object) {
    record.object = object;
    record.bound = true;
    t.hostsOf[object].push_back(id);
}

}  // namespace

namespace factory::full {

Wrappable::~Wrappable() {
    // Derived parts are already destroyed here, so the table may use the pointer only as a key.
    basic::BindingRegistry::retract(this);
}

StdShareable::~StdShareable() = default;

void acquireReference(const std::shared_ptr<StdShareable>& object) {
    if (!object) {
        invalid({});
    }
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // The table is keyed by the Wrappable base address. releaseReference converts its pointer the
    // same way, so both reach the same entries.
    const Wrappable* key = object.get();
    if (auto it = t.hostsOf.find(key); it != t.hostsOf.end()) {
        // Newest first: with ids 4 and 7 bound and only 4 holding a reference, this one goes to 7.
        // A further call finds both filled and adds to spare.
        for (auto id = it->second.rbegin(); id != it->second.rend(); ++id) {
            HostRecord& record = t.hosts.at(*id);
            if (!record.reference) {
                record.reference = object;
                return;
            }
        }
    }
    t.spare[key].push_back(object);
}

// Drops one reference per call. An object that has none in the table, or a null pointer, is
// ignored.
void releaseReference(StdShareable* object) {
    std::shared_ptr<StdShareable> dropped;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        const Wrappable* key = object;
        // Spare references go first, so host objects keep theirs as long as extra ones exist.
        // Empty spare lists are erased, so back() has an element here.
        if (auto it = t.spare.find(key); it != t.spare.end()) {
            dropped = std::move(it->second.back());
            it->second.pop_back();
            if (it->second.empty()) {
                t.spare.erase(it);
            }
        } else if (auto hosts = t.hostsOf.find(key); hosts != t.hostsOf.end()) {
            for (auto id = hosts->second.rbegin(); id != hosts->second.rend(); ++id) {
                HostRecord& record = t.hosts.at(*id);
                if (record.reference) {
                    dropped = std::move(record.reference);
                    break;
                }
            }
        }
    }
    // `dropped` goes out of scope here, unlocked: it may destroy the object, which retracts.
}

}  // namespace factory::full

namespace factory::basic {

void BindingRegistry::announceForConstructor(Wrappable* object, InternedName className,
                                             HostObject hostObject, bool constructed) {
    if (object == nullptr) {
        invalid(className);
    }
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.hosts.find(hostObject.id);
    // Tests `bound` rather than `object`, so a host object whose module object was destroyed
    // cannot be bound a second time.
    if (it == t.hosts.end() || it->second.bound || !(it->second.className == className)) {
        invalid(className);
    }
    it->second.constructed = constructed;
    bindLocked(t, it->first, it->second, object);
}

oxArray* BindingRegistry::announce(Wrappable* object, InternedName className) {
    if (object == nullptr) {
        invalid(className);
    }
    // Checked before an id is taken, so an unknown class leaves no record behind.
    if (findClass(className) == nullptr) {
        throwClassSystemError(errors::UnknownClass, {className.str()});
    }
    ArrayPtr handle;
    Table& t = table();
    {
        std::lock_guard lock(t.mutex);
        const std::uint64_t id = t.nextId++;
        HostRecord& record = t.hosts[id];
        record.className = className;
        bindLocked(t, id, record, object);
        handle.reset(oxCreateHandleArray(HostObject{id, className}));
    }
    return handle.release();
}

// Records stay in the table with a null object: classOfHostObject still knows them and lookup
// returns null until the host releases the id. An object without bindings is ignored.
void BindingRegistry::retract(Wrappable* object) noexcept {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.hostsOf.find(object); it != t.hostsOf.end()) {
        for (std::uint64_t id : it->second) {
            HostRecord& record = t.hosts.at(id);
            record.object = nullptr;
            // A reference can only be here if the object was destroyed behind its shared
            // owners' backs; dropping it would destroy the object twice.
            if (record.reference) {
                // This heap copy is never deleted, so the count it holds cannot fall to zero.
                new std::shared_ptr<StdShareable>(std::move(record.reference));
            }
        }
        t.hostsOf.erase(it);
    }
}

void BindingRegistry::remove(Wrappable* object, HostObject hostObject) {
    std::shared_ptr<StdShareable> dropped;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.hosts.find(hostObject.id);
    // A pair that does not belong together is ignored, so an id bound to another object keeps its
    // binding.
    if (it == t.hosts.end() || it->second.object != object) {
        return;
    }
    dropped = std::move(it->second.reference);
    t.hosts.erase(it);
    if (auto list = t.hostsOf.find(object); list != t.hostsOf.end()) {
        std::erase(list->second, hostObject.id);
        if (list->second.empty()) {
            t.hostsOf.erase(list);
        }
    }
    // Keep the object alive until the lock is released (declared before the guard).
}

void BindingRegistry::remove(Wrappable* object) {
    std::vector<std::shared_ptr<StdShareable>> dropped;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (auto list = t.hostsOf.find(object); list != t.hostsOf.end()) {
        for (std::uint64_t id : list->second) {
            // Moved out before the erase, which would otherwise drop the reference while the lock
            // is held.
            dropped.push_back(std::move(t.hosts.at(id).reference));
            t.hosts.erase(id);
        }
        t.hostsOf.erase(list);
    }
}

// Null covers an unknown id, a class other than the record's own, and a host object that is
// unbound or whose module object has gone. The class must match exactly; base classes are not
// searched.
Wrappable* BindingRegistry::lookup(HostObject hostObject, InternedName className) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.hosts.find(hostObject.id);
    if (it == t.hosts.end() || !(it->second.className == className)) {
        return nullptr;
    }
    return it->second.object;
}

bool BindingRegistry::isBound(const Wrappable* object) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return object != nullptr && t.hostsOf.count(object) != 0;
}

}  // namespace factory::basic

namespace detail {

HostObject createHostObject(InternedName className) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const std::uint64_t id = t.nextId++;
    t.hosts[id].className = className;
    return HostObject{id, className};
}

std::optional<InternedName> classOfHostObject(HostObject hostObject) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.hosts.find(hostObject.id);
    if (it == t.hosts.end()) {
        return std::nullopt;
    }
    return it->second.className;
}

void releaseHostObject(HostObject hostObject) {
    std::shared_ptr<StdShareable> dropped;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.hosts.find(hostObject.id);
        if (it == t.hosts.end()) {
            invalid(hostObject.className);
        }
        dropped = std::move(it->second.reference);
        // Unbound and retracted records are not in hostsOf. A record with an object has its id
        // listed there, so the result of find is used without an end check.
        if (Wrappable* object = it->second.object) {
            auto list = t.hostsOf.find(object);
            std::erase(list->second, hostObject.id);
            if (list->second.empty()) {
                t.hostsOf.erase(list);
            }
        }
        t.hosts.erase(it);
    }
    dropped.reset();  // unlocked: may destroy the object, whose destructor retracts
}

void releaseAllHostObjects() {
    std::vector<std::shared_ptr<StdShareable>> dropped;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        for (auto& [id, record] : t.hosts) {
            dropped.push_back(std::move(record.reference));
        }
        for (auto& [object, references] : t.spare) {
            for (auto& reference : references) {
                dropped.push_back(std::move(reference));
            }
        }
        t.hosts.clear();
        t.hostsOf.clear();
        t.spare.clear();
    }
    // Destructors run from here call retract, which finds empty maps and changes nothing.
    dropped.clear();
}

// Counts records, including those not yet bound and those whose module object was destroyed.
std::size_t liveHostObjectCount() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.hosts.size();
}

}  // namespace detail

}  // namespace ocos

#include "ocos/internal/Interned.hpp"

#include <mutex>
#include <unordered_set>

namespace ocos::internal {

namespace {

struct Table {
    std::mutex mutex;
    std::unordered_set<std::string> texts;  // node-based: element addresses never move
};

Table& table() {
    // Never destroyed: names are looked up from destructors of module objects that may run
    // during static destruction.
    static Table* instance = new Table;
    return *instance;
}

const std::string emptyText;

}  // namespace

const std::string& InternedName::str() const {
    return text_ != nullptr ? *text_ : emptyText;
}

InternedName makeInterned(std::string_view text) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return InternedName(&*t.texts.emplace(text).first);
}

}  // namespace ocos::internal

/*
 * Maps an input position to its type, turns flag words into access codes, and holds a process-wide
 * switch for the string types that starts off and is never cleared here.
 */
#include "ocos/factory/Members.hpp"

#include <atomic>

namespace ocos::factory {

namespace {
std::atomic<bool> stringTypesKnown{false};
}

// With a selfType, index 0 is that type and the rest shift by one: index 2 reads inputTypes.at(1).
// An index past the end throws from at().
const std::string& Signature::inputType(std::size_t index) const {
    if (selfType) {
        return index == 0 ? *selfType : inputTypes.at(index - 1);
    }
    return inputTypes.at(index);
}

// The order of the tests decides when several bits are set: bits 20 and 21 together give 1, not 5.
int getAccessFromFlags(std::uint32_t flags) {
    if ((flags & (1u << 21)) != 0)
        return 1;
    if ((flags & (1u << 22)) != 0)
        return 2;
    if ((flags & (1u << 20)) != 0)
        return 5;
    return 0;
}

int setAccessFromFlags(std::uint32_t flags) {
    if ((flags & (1u << 24)) != 0)
        return 1;
    if ((flags & (1u << 25)) != 0)
        return 2;
    if ((flags & (1u << 23)) != 0)
        return 5;
    return 0;
}

namespace detail {
void initStringDataTypes() {
    stringTypesKnown.store(true);
}
bool stringDataTypesInitialized() {
    return stringTypesKnown.load();
}
}  // namespace detail

}  // namespace ocos::factory

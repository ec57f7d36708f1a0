#pragma once

// Conversions shared by the module's host-class bindings. Main thread only, like every call
// into the class system.

#include <cstddef>
#include <string>

#include "ocos/factory/ClassInfo.hpp"
#include "ocos/internal/Interned.hpp"
#include "ocos/oxArray.hpp"

namespace dashboard::mi {

// The UTF-8 text of a "char" input (call input `position`, counted from 1). Anything but a
// character array is refused with the class system's "ocos:invoke:WrongInputType" error, before
// the member's operation runs, since it has no text to pass on.
std::string charInput(const oxArray* input, std::size_t position);

// Stores `value` as output 0; a stored result counts as at least one output.
inline void storeOutput(int& nlhs, oxArray* plhs[], oxArray* value) {
    plhs[0] = value;
    if (nlhs < 1) {
        nlhs = 1;
    }
}

// The module object of class `className` bound to element 0 of `input`; null when there is
// none (the caller validates it after converting the other inputs).
template <class T>
T* boundObject(const oxArray* input, ocos::internal::InternedName className) {
    return ocos::factory::impl::selfFromInput<T>(input, className);
}

}  // namespace dashboard::mi

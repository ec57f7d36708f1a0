/*
 * Gives the readable type name of a message's value, "void" when it holds none, and throws the
 * errors for empty messages and bad casts.
 */
#include "foundation/spf/Message.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace foundation::spf {

std::string demangledTypeName(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status != 0 || name == nullptr) {
        return type.name();
    }
    std::string readable(name);
    // The demangler allocates with malloc, so the text is copied and then freed.
    std::free(name);
    return readable;
}

std::string Message::typeName() const {
    return holder_ ? demangledTypeName(holder_->info()) : std::string("void");
}

void Message::throwEmpty() {
    throw std::runtime_error("Message: no value being held.");
}

void Message::throwBadCast() {
    throw std::invalid_argument("Message: bad cast!");
}

}  // namespace foundation::spf

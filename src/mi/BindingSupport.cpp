/*
 * Turns a host character array into an owned std::string, and raises the class system's type error
 * when the host conversion yields no text.
 */
#include "mi/BindingSupport.hpp"

#include <memory>

#include "ocos/Errors.hpp"

namespace dashboard::mi {

std::string charInput(const oxArray* input, std::size_t position) {
    std::unique_ptr<char, decltype(&oxFree)> text(oxArrayToString_UTF8(input), &oxFree);
    if (!text) {
        ocos::throwClassSystemError(ocos::errors::WrongInputType,
                                    {" for input " + std::to_string(position), "char",
                                     input != nullptr ? oxGetClassName(input) : "nothing"});
    }
    // The text is copied before `text` frees the host buffer on return.
    return std::string(text.get());
}

}  // namespace dashboard::mi

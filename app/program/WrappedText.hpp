#pragma once

#include <cstddef>
#include <string>

namespace orlix::program {

// `text` broken into lines of at most `width` characters at spaces (a longer word stays whole),
// each line but the first starting with `indent`, joined by newlines.
std::string wrapText(const std::string& text, std::size_t width, const std::string& indent = "");

}  // namespace orlix::program

#pragma once

// Text put into an HTML page: the five characters that could end a text or an attribute value
// (& < > " ') written as references, everything else as it is.

#include <string>
#include <string_view>

namespace orlix::bridge {

std::string escapedForHtml(std::string_view text);

}  // namespace orlix::bridge

/*
 * Fills each line with as many words as fit, treating a run of whitespace as one space.
 */
#include "WrappedText.hpp"

#include <sstream>

namespace orlix::program {

std::string wrapText(const std::string& text, std::size_t width, const std::string& indent) {
    std::istringstream words(text);
    std::string wrapped;
    std::string line;
    std::string word;
    while (words >> word) {
        // With width 5, "ab" takes "cd" (2 + 1 + 2 = 5) but not "cde".
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            wrapped += line + '\n' + indent;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return wrapped + line;
}

}  // namespace orlix::program

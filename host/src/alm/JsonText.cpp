#include <algorithm>

#include "alm/JsonType.hpp"

namespace alm::detail {

JsonType::parse_error parseErrorAt(std::string_view text, std::size_t offset,
                                   const std::string& message) {
    const std::string_view before = text.substr(0, offset);
    const std::size_t lineStart = before.rfind('\n');
    nlohmann::detail::position_t position;
    position.chars_read_total = offset + 1;
    position.lines_read = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    position.chars_read_current_line =
        lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
    return JsonType::parse_error::create(101, position, message, nullptr);
}

void checkJsonNesting(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > kMaxJsonNesting) {
                    throw parseErrorAt(text, i,
                                       "syntax error while parsing value - nesting deeper than " +
                                           std::to_string(kMaxJsonNesting) + " levels");
                }
                break;
            case ']':
            case '}':
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                break;
        }
    }
}

}  // namespace alm::detail

#pragma once

// The JSON value type of the whole module and of the host interfaces it talks to.
//
// Objects are std::map based, so members are always written in sorted key order; replies
// and events sent to the front end rely on that for a stable member order. The type carries
// no state of its own: thread safety is that of any value type.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace alm {

using JsonType = nlohmann::basic_json<std::map>;

static_assert(std::is_same_v<JsonType, nlohmann::json>, "JsonType is nlohmann::json");

namespace detail {

// The parse error for a NUL byte at `nul` of `text`, at its own line and column.
inline JsonType::parse_error nulByteError(std::string_view text, std::size_t nul) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t lineStart = before.rfind('\n');
    nlohmann::detail::position_t position;
    position.chars_read_total = nul + 1;
    position.lines_read = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    position.chars_read_current_line =
        lineStart == std::string_view::npos ? nul + 1 : nul - lineStart;
    return JsonType::parse_error::create(
        101, position,
        "syntax error while parsing value - unexpected NUL byte; expected end of input", nullptr);
}

}  // namespace detail

// Parses `text` as exactly one JSON value with nothing but white space after it, throwing the
// library's parse error otherwise. The library takes a NUL byte for the end of its input, so
// whatever follows one would pass unseen; a NUL is therefore the syntax error it is, reported
// at its own line and column. Used for every text that comes from a file or a front end.
// `Json` may be another value type of the library (nlohmann::ordered_json, for a writer that
// keeps a file's member order); its errors are the same types.
template <class Json = JsonType>
Json parseJsonText(std::string_view text) {
    const std::size_t nul = text.find('\0');
    Json value = Json::parse(text.substr(0, nul));
    if (nul != std::string_view::npos) {
        throw detail::nulByteError(text, nul);
    }
    return value;
}

// The same reading of `text` through the library's SAX interface, for a reader that keeps
// only part of the value; `sax` must throw the exception its parse_error() is handed, as the
// library's own document builder does, so that every error is the one parseJsonText() raises.
template <class Sax>
void parseJsonText(std::string_view text, Sax& sax) {
    const std::size_t nul = text.find('\0');
    JsonType::sax_parse(text.substr(0, nul), &sax);
    if (nul != std::string_view::npos) {
        throw detail::nulByteError(text, nul);
    }
}

}  // namespace alm

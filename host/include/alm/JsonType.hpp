#pragma once

// The JSON value type of the whole module and of the host interfaces it talks to.
//
// Objects are std::map based, so members are always written in sorted key order; replies
// and events sent to the front end rely on that for a stable member order. The type carries
// no state of its own: thread safety is that of any value type.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace alm {

using JsonType = nlohmann::basic_json<std::map>;

static_assert(std::is_same_v<JsonType, nlohmann::json>, "JsonType is nlohmann::json");

// How deeply arrays and objects may nest in a text that parseJsonText() reads. Copying,
// comparing and writing a value recurse once per level, so a value from a file or a front end
// must not nest deeper than any thread's stack can take; no text this system writes comes
// near it.
inline constexpr std::size_t kMaxJsonNesting = 512;

namespace detail {

// The parse error for the byte at `offset` of `text`, at its own line and column.
JsonType::parse_error parseErrorAt(std::string_view text, std::size_t offset,
                                   const std::string& message);

// Throws parseErrorAt() the bracket that opens level kMaxJsonNesting + 1, if any; brackets
// inside strings do not count. One pass, no recursion, nothing allocated.
void checkJsonNesting(std::string_view text);

inline JsonType::parse_error nulByteError(std::string_view text, std::size_t nul) {
    return parseErrorAt(text, nul,
                        "syntax error while parsing value - unexpected NUL byte; expected end of "
                        "input");
}

}  // namespace detail

// Parses `text` as exactly one JSON value with nothing but white space after it, throwing the
// library's parse error otherwise. The library takes a NUL byte for the end of its input, so
// whatever follows one would pass unseen; a NUL is therefore the syntax error it is, reported
// at its own line and column. Nesting deeper than kMaxJsonNesting is a parse error too, found
// before anything is built. Used for every text that comes from a file or a front end.
// `Json` may be another value type of the library (nlohmann::ordered_json, for a writer that
// keeps a file's member order); its errors are the same types.
template <class Json = JsonType>
Json parseJsonText(std::string_view text) {
    const std::size_t nul = text.find('\0');
    detail::checkJsonNesting(text.substr(0, nul));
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
    detail::checkJsonNesting(text.substr(0, nul));
    JsonType::sax_parse(text.substr(0, nul), &sax);
    if (nul != std::string_view::npos) {
        throw detail::nulByteError(text, nul);
    }
}

}  // namespace alm

#pragma once

// Reading JSON text without building a document: one validating pass, then walks over text
// that passed it. The bridge uses these to frame bus publications (is this exactly one JSON
// value?) and to read browser frames (where are the messages, their members and their data?)
// so that data bytes are spliced, never parsed into a tree and dumped again.
//
// Nothing here recurses: nesting depth is whatever a page or a bus client sent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orlix::bridge::json {

enum class Verdict {
    Ok,       // exactly one JSON value, with optional white space around it
    NotJson,  // anything else: empty, a syntax error, bytes after the value (a NUL included)
    TooDeep,  // valid so far, but containers nest deeper than the bound
};

// The validating pass. `maxDepth` bounds container nesting (0: no bound). Allocates only for
// nesting deeper than 1,024.
Verdict check(std::string_view text, std::size_t maxDepth = 0);

// The walks below take text that check() accepted (or a value span cut from it).

// The end of the value that starts at `pos`.
std::size_t valueEnd(std::string_view text, std::size_t pos);
// Container nesting of a value: 0 for a scalar, 1 for [] or {"a":1}, and so on.
std::size_t depthOf(std::string_view value);

// Calls `visit(value)` for each element of an array value.
template <class Visit>
void forEachElement(std::string_view array, Visit&& visit);
// Calls `visit(rawKey, value)` for each member of an object value; rawKey is the key's
// text between its quotes, escapes not decoded.
template <class Visit>
void forEachMember(std::string_view object, Visit&& visit);

// Whether a raw key (as forEachMember gives it) names `name`.
bool keyIs(std::string_view rawKey, std::string_view name);
// The decoded text of a string value; nullopt when `value` is not a string.
std::optional<std::string> stringOf(std::string_view value);
// The value of a top-level member of a flat object, read without parsing the rest: members
// are skipped while their values are scalars; nullopt when `key` is not found before the end
// or before a nested value, or when `text` is not an object. The last of repeated keys wins.
// Unlike the walks above, `text` need not have been checked: the scan stops at anything that
// is not a well-formed flat member.
std::optional<std::string_view> flatMember(std::string_view text, std::string_view key);

// A number value read as the request channel reads a "messageId": integers wrap modulo 2^64,
// fractions are truncated toward zero; nullopt when `value` is not a number.
std::optional<std::uint64_t> messageIdOf(std::string_view value);

// ---------------------------------------------------------------------------------------------

namespace detail {
std::size_t skipSpace(std::string_view text, std::size_t pos);
}

template <class Visit>
void forEachElement(std::string_view array, Visit&& visit) {
    std::size_t pos = detail::skipSpace(array, 1);  // past '['
    if (pos >= array.size() || array[pos] == ']') {
        return;
    }
    for (;;) {
        const std::size_t end = valueEnd(array, pos);
        visit(array.substr(pos, end - pos));
        pos = detail::skipSpace(array, end);
        if (pos >= array.size() || array[pos] != ',') {
            return;
        }
        pos = detail::skipSpace(array, pos + 1);
    }
}

template <class Visit>
void forEachMember(std::string_view object, Visit&& visit) {
    std::size_t pos = detail::skipSpace(object, 1);  // past '{'
    if (pos >= object.size() || object[pos] == '}') {
        return;
    }
    for (;;) {
        const std::size_t keyEnd = valueEnd(object, pos);
        const auto rawKey = object.substr(pos + 1, keyEnd - pos - 2);
        pos = detail::skipSpace(object, detail::skipSpace(object, keyEnd) + 1);  // past ':'
        const std::size_t end = valueEnd(object, pos);
        visit(rawKey, object.substr(pos, end - pos));
        pos = detail::skipSpace(object, end);
        if (pos >= object.size() || object[pos] != ',') {
            return;
        }
        pos = detail::skipSpace(object, pos + 1);
    }
}

}  // namespace orlix::bridge::json

#pragma once

// Compact JSON text (no white space, non-ASCII as raw UTF-8, object members in key order),
// written in a buffer that the calling thread reuses.
//
// The library's own dump() makes an output adapter and a 512-byte indentation buffer for every
// call and grows its result from empty; on the request path that is several allocations per
// text. A writer keeps its serializer and its buffer for the thread's lifetime, so a text
// costs the one allocation of the string handed out (none for a short one).
//
// Threads: each thread has its own writers; one text is built at a time per thread and error
// handling (begin() clears what the previous text left). A writer is never shared.

#include <cstdint>
#include <string>
#include <string_view>

#include "alm/JsonType.hpp"

namespace alm {

class JsonTextWriter {
  public:
    using Errors = nlohmann::detail::error_handler_t;

    // The calling thread's writer for `errors` (what a string that is not UTF-8 becomes: the
    // library's type error 316 with `strict`, U+FFFD with `replace`), emptied.
    static JsonTextWriter& begin(Errors errors);

    JsonTextWriter(const JsonTextWriter&) = delete;
    JsonTextWriter& operator=(const JsonTextWriter&) = delete;

    // Appends text as it stands (JSON punctuation, member names).
    JsonTextWriter& raw(std::string_view text);
    // Appends a value's compact text.
    JsonTextWriter& value(const JsonType& value);
    // Appends a JSON string holding `text`, escaped as value() escapes strings.
    JsonTextWriter& string(const std::string& text);
    JsonTextWriter& number(std::uint64_t number);

    // What has been written since begin().
    const std::string& text() const { return buffer_; }

  private:
    explicit JsonTextWriter(Errors errors);
    // A text far larger than the request path's (a whole layout file) does not stay behind.
    void releaseIfLarge();

    std::string buffer_;
    nlohmann::detail::serializer<JsonType> serializer_;
};

// A value's compact text, written by the calling thread's writer.
std::string compactText(const JsonType& value,
                        JsonTextWriter::Errors errors = JsonTextWriter::Errors::strict);

}  // namespace alm

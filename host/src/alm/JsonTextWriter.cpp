#include "alm/JsonTextWriter.hpp"

#include <charconv>
#include <memory>

namespace alm {

namespace {

// What a thread's buffer may keep between texts; replies and requests are far smaller.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF): what the library's serializer accepts without its error handling.
bool isWellFormedUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        std::uint32_t smallest = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, codePoint = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, codePoint = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, codePoint = lead & 0x07, smallest = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        if (codePoint < smallest || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Escapes well-formed UTF-8 as the library does without ensure_ascii: quotation mark, reverse
// solidus and control characters only, the latter as their short forms or \u00xx.
void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    const auto byte = static_cast<unsigned char>(c);
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += c;
                }
                break;
        }
    }
}

}  // namespace

JsonTextWriter::JsonTextWriter(Errors errors)
    : serializer_(
          std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(buffer_),
          ' ', errors) {}

JsonTextWriter& JsonTextWriter::begin(Errors errors) {
    thread_local JsonTextWriter strict(Errors::strict);
    thread_local JsonTextWriter replace(Errors::replace);
    thread_local JsonTextWriter ignore(Errors::ignore);
    JsonTextWriter& writer = errors == Errors::replace  ? replace
                             : errors == Errors::ignore ? ignore
                                                        : strict;
    writer.releaseIfLarge();
    writer.buffer_.clear();
    return writer;
}

void JsonTextWriter::releaseIfLarge() {
    if (buffer_.capacity() > kKeptCapacity) {
        std::string().swap(buffer_);  // the serializer's adapter refers to buffer_ itself
    }
}

JsonTextWriter& JsonTextWriter::raw(std::string_view text) {
    buffer_.append(text);
    return *this;
}

JsonTextWriter& JsonTextWriter::value(const JsonType& value) {
    serializer_.dump(value, false, false, 0);
    return *this;
}

JsonTextWriter& JsonTextWriter::string(const std::string& text) {
    if (!isWellFormedUtf8(text)) {
        // What the error handling makes of it is the library's to say.
        return value(JsonType(text));
    }
    buffer_ += '"';
    appendEscaped(buffer_, text);
    buffer_ += '"';
    return *this;
}

JsonTextWriter& JsonTextWriter::number(std::uint64_t number) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    buffer_.append(digits, end);
    return *this;
}

std::string compactText(const JsonType& value, JsonTextWriter::Errors errors) {
    return JsonTextWriter::begin(errors).value(value).text();
}

}  // namespace alm

/*
 * Holds the JSON writer to the library's own dump(): for the same input and error handling, both
 * must give the same text or the same error text. A text is started with begin, extended by
 * chained calls and read with text. Texts on one thread share a buffer, so the last test checks
 * that nothing of an earlier text is left and that a very large buffer is given up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alm/JsonTextWriter.hpp"

using alm::JsonTextWriter;
using alm::JsonType;
using Errors = JsonTextWriter::Errors;
using namespace std::string_literals;

namespace {

// What the library's own dump() writes, or its error text.
std::string libraryText(const JsonType& value, Errors errors) {
    try {
        return value.dump(-1, ' ', false, errors);
    } catch (const JsonType::type_error& e) {
        return e.what();
    }
}

template <class Write>
std::string writerText(Errors errors, const Write& write) {
    try {
        return write(JsonTextWriter::begin(errors)).text();
    } catch (const JsonType::type_error& e) {
        // Returning the error text as the result lets one comparison cover both success and
        // failure.
        return e.what();
    }
}

}  // namespace

TEST(JsonTextWriter, StringsAsTheLibraryWritesThem) {
    std::string controls;
    for (char c = 0; c < 0x20; ++c) {
        controls += c;
    }
    // From the byte that starts nothing onwards the rows are not valid UTF-8, so the three error
    // modes give different results: strict throws, replace inserts U+FFFD and ignore drops the bad
    // bytes. The literal with \xFF is split because the b after it would be read as another hex
    // digit.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"empty", ""},
        {"plain", "plain text / with a solidus"},
        {"quotes and backslashes", R"(a "quoted" \ path\)"},
        {"every control character, and DEL", controls + "\x7F"},
        {"non-ASCII stays raw", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a byte that starts nothing",
         "a\xFF"
         "b"},
        {"a sequence cut short", "a\xC3"},
        {"a sequence cut short before ASCII", "\xE2\x82(x"},
        {"an overlong form", "\xE0\x80\x80"},
        {"a surrogate", "\xED\xA0\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
        {"a lone continuation byte", "\x80"},
    };
    for (const auto& row : rows) {
        const std::string& text = row.second;  // clang cannot capture a structured binding
        for (const auto errors : {Errors::strict, Errors::replace, Errors::ignore}) {
            SCOPED_TRACE(std::string(row.first) + ", error handling " +
                         std::to_string(static_cast<int>(errors)));
            // The lambda has to name its reference return type; with plain deduction it would
            // return a copy of the writer.
            EXPECT_EQ(writerText(
                          errors, [&](JsonTextWriter & w) -> auto& { return w.string(text); }),
                      libraryText(JsonType(text), errors));
        }
    }
}

TEST(JsonTextWriter, PiecesMakeOneCompactText) {
    const JsonType value = {{"z", {1, 2.5, nullptr}}, {"a", "\xC3\xA4"}, {"m", {{"k", true}}}};
    // The number is the largest unsigned 64-bit value, which a detour through a signed integer or
    // a double would change.
    EXPECT_EQ(JsonTextWriter::begin(Errors::strict)
                  .raw("[")
                  .value(value)
                  .raw(",")
                  .number(18446744073709551615u)
                  .raw(",")
                  .string("s")
                  .raw("]")
                  .text(),
              "[" + value.dump() + ",18446744073709551615,\"s\"]");
    EXPECT_EQ(alm::compactText(value), value.dump());
}

TEST(JsonTextWriter, EachTextStartsEmptyAndALargeOneIsNotKept) {
    const std::string large(200 * 1024, 'x');
    // The two extra bytes are the quotes around the string.
    EXPECT_EQ(alm::compactText(JsonType(large)).size(), large.size() + 2);
    // The thread's buffer is reused: the next, shorter text holds nothing of the last.
    auto& writer = JsonTextWriter::begin(Errors::strict);
    EXPECT_EQ(writer.text(), "");
    EXPECT_LE(writer.text().capacity(), 64u * 1024u) << "a buffer that large stays behind";
    EXPECT_EQ(writer.value(JsonType{{"a", 1}}).text(), R"({"a":1})");
    EXPECT_EQ(alm::compactText(JsonType("y")), R"("y")");
}

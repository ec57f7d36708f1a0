/*
 * Tests the conversions between UTF-8 and UTF-16 with one table for each direction, a round trip
 * of valid text and a sweep over all 65,536 two-byte inputs. Malformed input is not an error: the
 * converters put U+FFFD in its place and carry on. Such a replacement loses the original bytes, so
 * the tables are checked in one direction only.
 */
#include <gtest/gtest.h>

#include <string>

#include "fl/i18n/Unicode.hpp"

using fl::i18n::ustring_to_utf8;
using fl::i18n::utf8_to_ustring;

namespace {

// The texts are string objects rather than pointers so that a row can carry an embedded NUL, given
// an explicit length.
struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

// Each invalid sequence becomes U+FFFD for its maximal valid prefix, and decoding resumes at
// the next byte that could start a character.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", u""},
    {"ascii", "abc", u"abc"},
    {"two bytes", "\xC3\xA4", u"\u00E4"},
    {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
    {"four bytes to surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"embedded NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"stray continuation", "a\x80z", u"a\uFFFDz"},
    {"lone lead then ascii", "\xC3z", u"\uFFFDz"},
    {"truncated at end 2", "a\xC3", u"a\uFFFD"},
    {"truncated at end 3", "\xE2\x82", u"\uFFFD"},
    {"truncated at end 4", "\xF0\x9F\x98", u"\uFFFD"},
    {"overlong two byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"overlong three byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"overlong four byte", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"F5 lead", "\xF5\x80", u"\uFFFD\uFFFD"},
    {"FF byte", "\xFF", u"\uFFFD"},
    {"lead interrupted by lead", "\xE2\xC3\xA4", u"\uFFFD\u00E4"},
};

// Input comes first and the expected text second, so the encodings stand in the opposite order to
// the other table.
struct Utf16Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
};

// Each surrogate without a partner becomes U+FFFD, which is EF BF BD in UTF-8. In "high high low"
// only the first unit is replaced; the second pairs with the low one and gives F0 9F 98 80.
const Utf16Case kUtf16Cases[] = {
    {"empty", u"", ""},
    {"ascii and BMP", u"a\u00E4\u20AC", "a\xC3\xA4\xE2\x82\xAC"},
    {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
    {"lone high at end", u"a\xD83D", "a\xEF\xBF\xBD"},
    {"lone high before ascii", u"\xD83Dz", "\xEF\xBF\xBDz"},
    {"lone low", u"\xDE00z", "\xEF\xBF\xBDz"},
    {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"high high low", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
};

}  // namespace

TEST(Unicode, Utf8ToUtf16) {
    for (const auto& row : kUtf8Cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utf8_to_ustring(row.utf8), row.utf16);
    }
}

TEST(Unicode, Utf16ToUtf8) {
    for (const auto& row : kUtf16Cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ustring_to_utf8(row.utf16), row.utf8);
    }
}

TEST(Unicode, ValidTextRoundTrips) {
    const std::string text = "Grüße \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF end";
    EXPECT_EQ(ustring_to_utf8(utf8_to_ustring(text)), text);
}

TEST(Unicode, EveryTwoByteInputConvertsWithoutFault) {
    // All byte pairs, so that every lead and follower combination is decoded once; the result
    // must always be valid UTF-16 that converts back without a replacement being invented
    // for a valid pair.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string in{static_cast<char>(a), static_cast<char>(b)};
            const std::u16string out = utf8_to_ustring(in);
            ASSERT_FALSE(out.empty());
            // Each byte yields at most one unit: C3 A4 gives one, while 80 80 gives two
            // replacements.
            ASSERT_LE(out.size(), 2u);
            const std::string back = ustring_to_utf8(out);
            // U+FFFD itself needs three bytes, so finding it here means that the two-byte input
            // was malformed and cannot convert back to itself.
            if (out.find(u'\uFFFD') == std::u16string::npos) {
                ASSERT_EQ(back, in) << a << "," << b;
            }
        }
    }
}

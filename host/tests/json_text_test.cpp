/*
 * Checks that parsing accepts a text with exactly one JSON value, with white space allowed around
 * it, and otherwise throws the library's parse error. Each bad text goes through both the parser
 * that returns a value and the one that sends events, and the two error texts must be identical.
 */
#include <gtest/gtest.h>

#include <string>

#include "alm/JsonType.hpp"

using alm::JsonType;
using namespace std::string_literals;

TEST(JsonText, ExactlyOneValueOrTheLibrarysParseError) {
    struct Row {
        const char* name;
        std::string text;
        const char* error;  // part of the parse error's text; null: parses
    };
    const Row rows[] = {
        {"object", R"({"a": [1, 2]})", nullptr},
        {"white space around", " \n 7 \t\n", nullptr},
        {"trailing text", "{} x", "expected end of input"},
        {"second value", "1 2", "expected end of input"},
        {"NUL after the value", "{}\0"s,
         "line 1, column 3: syntax error while parsing value - "
         "unexpected NUL byte; expected end of input"},
        {"NUL and junk after the value", "{\"a\":1}\n\0junk{"s, "line 2, column 1"},
        {"NUL inside the value", "[1,\0 2]"s, "unexpected end of input"},
        {"NUL alone", "\0"s, "unexpected end of input"},
        {"empty", "", "unexpected end of input"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.error == nullptr) {
            EXPECT_NO_THROW(alm::parseJsonText(row.text));
            continue;
        }
        std::string documentError;
        try {
            alm::parseJsonText(row.text);
            ADD_FAILURE() << "parsed";
        } catch (const JsonType::parse_error& e) {
            EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
            // 101 is the library's id for a syntax error, so a NUL may not be reported as some
            // other kind of error.
            EXPECT_EQ(e.id, 101);
            documentError = e.what();
        }
        // Read as events, the text fails with the same error.
        JsonType value;
        nlohmann::detail::json_sax_dom_parser<JsonType> events(value);
        try {
            alm::parseJsonText(row.text, events);
            ADD_FAILURE() << "parsed as events";
        } catch (const JsonType::parse_error& e) {
            EXPECT_EQ(e.what(), documentError);
        }
    }
    EXPECT_EQ(alm::parseJsonText(R"({"a": [1, 2]})"), (JsonType{{"a", {1, 2}}}));
}

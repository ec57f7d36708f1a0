/*
 * Checks, over literal JSON texts, how a front end request becomes a FrontEndMessage and how
 * replies and events become text. The reading tests hand whole request texts to
 * readFrontEndMessage and compare the resulting members, or the exception id and message when the
 * text is refused. The writing tests compare output byte for byte, so member order, escaping and
 * spacing are part of what they fix. Table rows run in one test under SCOPED_TRACE, so that a
 * failure names its row. The tests share a constant request text and no mutable state.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "FrontEndMessages.hpp"

using dashboard::FrontEndEvent;
using dashboard::FrontEndMessage;
using dashboard::FrontEndMessageResponse;
using dashboard::readFrontEndMessage;
using dashboard::writeFrontEndEvent;
using dashboard::writeFrontEndMessageResponse;

namespace {

// The white space row below expects messageId 7 and payload {} from this text, so a change to
// either value has to be made there too.
const std::string kValid =
    R"({"messageId":7,"session":"s1","serviceClass":"UiService","REST":true,)"
    R"("serviceCall":"getAnalysisOptions","servicePayload":{}})";

}  // namespace

TEST(FrontEndMessageReading, ReadsEveryMemberOfARequest) {
    const FrontEndMessage message = readFrontEndMessage(kValid);
    EXPECT_EQ(message.messageId, 7u);
    EXPECT_EQ(message.session, "s1");
    EXPECT_EQ(message.serviceClass, "UiService");
    EXPECT_TRUE(message.REST);
    EXPECT_EQ(message.serviceCall, "getAnalysisOptions");
    EXPECT_EQ(message.servicePayload, "{}");
}

TEST(FrontEndMessageReading, EdgeCases) {
    struct Row {
        const char* name;
        std::string text;
        std::uint64_t messageId;
        std::string servicePayload;
    };
    // This fragment has no braces and no outer commas, so a row can put its own text on either
    // side. It holds neither messageId nor servicePayload; a row that adds no payload therefore
    // expects "null".
    const std::string members =
        R"("session":"s","serviceClass":"C","REST":false,"serviceCall":"c")";
    const std::vector<Row> rows = {
        {"missing servicePayload reads as null", R"({"messageId":1,)" + members + "}", 1, "null"},
        {"extra members are ignored",
         R"({"extra":[1,2],"messageId":2,)" + members + R"(,"servicePayload":[1],"z":null})", 2,
         "[1]"},
        {"floating messageId is truncated", R"({"messageId":3.9,)" + members + "}", 3, "null"},
        {"negative messageId wraps", R"({"messageId":-1,)" + members + "}",
         std::numeric_limits<std::uint64_t>::max(), "null"},
        {"negative floating messageId truncates then wraps",
         R"({"messageId":-2.5,)" + members + "}", std::numeric_limits<std::uint64_t>::max() - 1,
         "null"},
        {"huge floating messageId wraps modulo 2^64",
         R"({"messageId":1.8446744073709552e19,)" + members + "}", 0, "null"},
        {"payload is written compactly with raw UTF-8",
         R"({"messageId":4,)" + members +
             R"(,"servicePayload": { "b" : [ 1 , 2 ], "a" : "\u00e4\"" }})",
         4, "{\"a\":\"\xC3\xA4\\\"\",\"b\":[1,2]}"},
        {"white space around the value is allowed", "  \n" + kValid + "\t ", 7, "{}"},
        {"a repeated member counts with its last value",
         R"({"messageId":1,"servicePayload":[1],"messageId":5,)" + members +
             R"(,"servicePayload":{"b":{"c":2}}})",
         5, R"({"b":{"c":2}})"},
        {"members of nested values are not the request's",
         R"({"x":{"messageId":9,"servicePayload":1},"y":[{"messageId":8}],"messageId":6,)" +
             members + "}",
         6, "null"},
        {"a payload that is a single value",
         R"({"messageId":7,)" + members + R"(,"servicePayload":"tä"})", 7, "\"t\xC3\xA4\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const FrontEndMessage message = readFrontEndMessage(row.text);
        EXPECT_EQ(message.messageId, row.messageId);
        EXPECT_EQ(message.servicePayload, row.servicePayload);
        // The handler gets the payload parsed once, as its text reads.
        ASSERT_TRUE(message.parsedPayload);
        // The assertion before this ends the test when parsedPayload is empty, since it must not
        // be dereferenced then. A request without a payload still has to supply a parsed null
        // here, not an empty pointer.
        EXPECT_EQ(*message.parsedPayload, alm::JsonType::parse(row.servicePayload));
    }
}

TEST(FrontEndMessageReading, FailsWithTheJsonLibrarysErrors) {
    struct Row {
        const char* name;
        std::string text;
        int id;  // nlohmann exception id: 101 parse error, 302/305 type errors, 406 overflow
        // Left empty in the 101 rows, where the id and the exception type are checked but not the
        // wording.
        std::string what;
    };
    // The valid request with `member` removed, or set to `value`.
    auto without = [](const char* member) {
        // Editing the parsed request and dumping it again keeps the syntax valid, so the error can
        // come from the one missing member alone.
        auto request = alm::JsonType::parse(kValid);
        request.erase(member);
        return request.dump();
    };
    // The value keeps its JSON type: "1" stays a string, and the messageId row expects it to be
    // refused, not converted to 1.
    auto with = [](const char* member, const alm::JsonType& value) {
        auto request = alm::JsonType::parse(kValid);
        request[member] = value;
        return request.dump();
    };
    const std::string typeMustBe = "[json.exception.type_error.302] type must be ";
    const std::string noIndex =
        "[json.exception.type_error.305] cannot use operator[] with a "
        "string argument with ";
    // Rows with several faults fix the order of the checks. An empty object lacks all members but
    // complains about a number, so messageId is checked first. The row with session repeated as 2
    // also lacks serviceClass, yet session is reported. {"session":1,} yields 101 because the text
    // is parsed to its end before members are looked at. The NUL row gives the length 5, as the
    // literal would otherwise end at its first character.
    const std::vector<Row> rows = {
        {"not JSON", "{", 101, ""},
        {"trailing text", kValid + " x", 101, ""},
        {"two values", kValid + kValid, 101, ""},
        {"NUL and junk after the request", kValid + std::string("\0junk", 5), 101, ""},
        {"empty text", "", 101, ""},
        {"array root", "[1]", 305, noIndex + "array"},
        {"string root", R"("x")", 305, noIndex + "string"},
        {"number root", "5", 305, noIndex + "number"},
        {"boolean root", "true", 305, noIndex + "boolean"},
        {"null root becomes an object", "null", 302, typeMustBe + "number, but is null"},
        {"empty object", "{}", 302, typeMustBe + "number, but is null"},
        {"messageId missing", without("messageId"), 302, typeMustBe + "number, but is null"},
        {"messageId true", with("messageId", true), 302, typeMustBe + "number, but is boolean"},
        {"messageId text", with("messageId", "1"), 302, typeMustBe + "number, but is string"},
        {"session missing", without("session"), 302, typeMustBe + "string, but is null"},
        {"session number", with("session", 1), 302, typeMustBe + "string, but is number"},
        {"session repeated as a number", R"({"messageId":1,"session":"s","session":2})", 302,
         typeMustBe + "string, but is number"},
        {"an error in the text comes before a missing member", R"({"session":1,})", 101, ""},
        {"serviceClass missing", without("serviceClass"), 302, typeMustBe + "string, but is null"},
        {"serviceClass object", with("serviceClass", alm::JsonType::object()), 302,
         typeMustBe + "string, but is object"},
        {"REST missing", without("REST"), 302, typeMustBe + "boolean, but is null"},
        {"REST number", with("REST", 1), 302, typeMustBe + "boolean, but is number"},
        {"serviceCall missing", without("serviceCall"), 302, typeMustBe + "string, but is null"},
        {"serviceCall array", with("serviceCall", alm::JsonType::array()), 302,
         typeMustBe + "string, but is array"},
        {"number the parser cannot hold", R"({"messageId":1e400})", 406,
         "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
        {"nesting beyond the limit", std::string(100000, '[') + std::string(100000, ']'), 101, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            // Getting past this call means nothing was thrown. ADD_FAILURE records that without
            // leaving the loop, so later rows still run.
            readFrontEndMessage(row.text);
            ADD_FAILURE() << "read without error: " << row.text;
        } catch (const alm::JsonType::exception& error) {
            EXPECT_EQ(error.id, row.id) << error.what();
            if (!row.what.empty()) {
                EXPECT_EQ(std::string(error.what()), row.what);
            }
            if (row.id == 101) {
                // The handler above catches the base class, so the concrete type needs its own
                // check: callers that catch parse_error must get these errors too.
                EXPECT_NE(dynamic_cast<const alm::JsonType::parse_error*>(&error), nullptr);
            }
        }
    }
}

TEST(FrontEndMessageReading, NestingUpToTheLimitIsRead) {
    // The request object takes one level itself, which leaves the limit minus one for arrays. With
    // a limit of 10, nine arrays inside the object would reach it exactly.
    const std::string deep = std::string(dashboard::kMaxRequestNesting - 1, '[') +
                             std::string(dashboard::kMaxRequestNesting - 1, ']');
    const auto message = readFrontEndMessage(
        R"({"messageId":1,"session":"s","serviceClass":"C","REST":true,"serviceCall":"c",)"
        R"("servicePayload":)" +
        deep + "}");
    // Nested empty arrays have no spaces or keys to reorder, so the payload must come back
    // unchanged.
    EXPECT_EQ(message.servicePayload, deep);
    // Brackets inside strings do not count.
    const std::string inString(5000, '[');
    EXPECT_EQ(readFrontEndMessage(R"({"messageId":1,"session":")" + inString +
                                  R"(","serviceClass":"C","REST":true,"serviceCall":"c"})")
                  .session,
              inString);
}

TEST(FrontEndMessageWriting, ReplyTextByteForByte) {
    struct Row {
        const char* name;
        FrontEndMessageResponse response;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"empty reply", {0, "", ""}, R"({"error":"","messageId":0,"payload":""})"},
        {"payload with quotes and non-ASCII",
         {42, "{\"a\":\"\xC3\xA4\xE2\x82\xAC\"}", ""},
         "{\"error\":\"\",\"messageId\":42,\"payload\":\"{\\\"a\\\":\\\"\xC3\xA4\xE2\x82\xAC\\\"}"
         "\"}"},
        {"error text with a backslash and a control character",
         {18446744073709551615u, "", "{\"what\":\"a\\\\b\x01\"}"},
         "{\"error\":\"{\\\"what\\\":\\\"a\\\\\\\\b\\u0001\\\"}\",\"messageId\":"
         "18446744073709551615,\"payload\":\"\"}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(writeFrontEndMessageResponse(row.response), row.text);
    }
}

// The byte FF cannot occur in UTF-8 and comes out as EF BF BD, which is U+FFFD. The JSON library's
// dump throws on such bytes by default.
TEST(FrontEndMessageWriting, InvalidUtf8InAReplyBecomesAReplacementCharacter) {
    // Error texts can quote raw input bytes; the reply must still go out.
    EXPECT_EQ(writeFrontEndMessageResponse({1, "", "\xFF"}),
              "{\"error\":\"\xEF\xBF\xBD\",\"messageId\":1,\"payload\":\"\"}");
}

TEST(FrontEndMessageWriting, EventTextByteForByte) {
    EXPECT_EQ(writeFrontEndEvent({"operationResult", R"({ "z": 1, "a": ["\u00fc", null] })"}),
              "{\"eventName\":\"operationResult\",\"eventPayload\":{\"a\":[\"\xC3\xBC\",null],"
              "\"z\":1}}");
    EXPECT_EQ(writeFrontEndEvent({"e", "7"}), R"({"eventName":"e","eventPayload":7})");
    // Text that does not parse cannot be embedded, and the parse error reaches the caller.
    EXPECT_THROW(writeFrontEndEvent({"e", "not json"}), alm::JsonType::parse_error);
}

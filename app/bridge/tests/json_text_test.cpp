// The bridge's one-pass JSON reading: what counts as exactly one JSON value (the rule that
// decides whether bus bytes are spliced into a page's frame), the nesting bound, the walks
// over checked text, and the request channel's reading of a "messageId".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/bayeux/JsonText.hpp"

namespace {

namespace json = orlix::bridge::json;
using json::Verdict;

TEST(JsonTextTest, CheckAcceptsExactlyOneJsonValue) {
    using namespace std::string_literals;
    struct Row {
        std::string text;
        Verdict verdict;
    };
    const Row rows[] = {
        {R"({"a":[1,2.5e-3,-0,true,false,null,"x"]})", Verdict::Ok},
        {"  [ ]\n", Verdict::Ok},
        {R"("\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t")", Verdict::Ok},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", Verdict::Ok},
        {"12", Verdict::Ok},
        {"", Verdict::NotJson},
        {"  ", Verdict::NotJson},
        {"{\"a\":1}\0junk"s, Verdict::NotJson},
        {"{\"a\":1}\0"s, Verdict::NotJson},
        {R"({"a":1} x)", Verdict::NotJson},
        {R"({"a":1}{})", Verdict::NotJson},
        {R"([1,])", Verdict::NotJson},
        {R"({"a":1,})", Verdict::NotJson},
        {R"({"a"})", Verdict::NotJson},
        {R"({1:2})", Verdict::NotJson},
        {R"([1}])", Verdict::NotJson},
        {R"([)", Verdict::NotJson},
        {"01", Verdict::NotJson},
        {"1.", Verdict::NotJson},
        {"-", Verdict::NotJson},
        {"1e", Verdict::NotJson},
        {"tru", Verdict::NotJson},
        {"\"a\tb\"", Verdict::NotJson},
        {R"("\x")", Verdict::NotJson},
        {R"("\ud800")", Verdict::NotJson},
        {R"("\udc00")", Verdict::NotJson},
        {"\"\xff\"", Verdict::NotJson},
        {"\"\xc0\xaf\"", Verdict::NotJson},
        {"\"\xed\xa0\x80\"", Verdict::NotJson},
        {"\"\xf4\x90\x80\x80\"", Verdict::NotJson},
        {"\"\xe2\x82\"", Verdict::NotJson},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(
            nlohmann::json(row.text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        EXPECT_EQ(json::check(row.text), row.verdict);
        // The JSON library agrees wherever it reads the whole text (it stops at a NUL).
        if (row.text.find('\0') == std::string::npos) {
            EXPECT_EQ(nlohmann::json::accept(row.text), row.verdict == Verdict::Ok);
        }
    }
}

TEST(JsonTextTest, NestingIsBoundedWithoutRecursion) {
    const std::size_t deep = 200000;
    const std::string nested = std::string(deep, '[') + std::string(deep, ']');
    EXPECT_EQ(json::check(nested), Verdict::Ok);
    EXPECT_EQ(json::check(nested, 512), Verdict::TooDeep);
    EXPECT_EQ(json::depthOf(nested), deep);
    const std::string mixed = std::string(2000, '[') + R"({"a":)" + "1}" + std::string(2000, ']');
    EXPECT_EQ(json::check(mixed), Verdict::Ok);
    EXPECT_EQ(json::check(std::string(2000, '[') + "{" + std::string(2000, ']')), Verdict::NotJson);
    EXPECT_EQ(json::check("[[1]]", 2), Verdict::Ok);
    EXPECT_EQ(json::check("[[[1]]]", 2), Verdict::TooDeep);
}

TEST(JsonTextTest, WalksFindElementsAndMembers) {
    const std::string text = R"([ {"channel" : "/a", "data":{"x":[1,"]"]}} , 7,"s\"]"])";
    ASSERT_EQ(json::check(text), Verdict::Ok);
    std::vector<std::string> elements;
    json::forEachElement(text, [&](std::string_view e) { elements.emplace_back(e); });
    EXPECT_EQ(elements, (std::vector<std::string>{R"({"channel" : "/a", "data":{"x":[1,"]"]}})",
                                                  "7", R"("s\"]")"}));
    std::vector<std::pair<std::string, std::string>> members;
    json::forEachMember(elements[0], [&](std::string_view key, std::string_view value) {
        members.emplace_back(key, value);
    });
    EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{
                           {"channel", R"("/a")"}, {"data", R"({"x":[1,"]"]})"}}));
    EXPECT_TRUE(json::keyIs(R"(\u0063hannel)", "channel"));
    EXPECT_EQ(json::stringOf(R"("a\nb")"), "a\nb");
    EXPECT_EQ(json::stringOf("7"), std::nullopt);
}

TEST(JsonTextTest, FlatMemberStopsAtWhatIsNotFlat) {
    EXPECT_EQ(json::flatMember(R"({"error":"x","messageId":12,"payload":"{}"})", "messageId"),
              "12");
    EXPECT_EQ(json::flatMember(R"({"messageId":1,"messageId":2})", "messageId"), "2");
    EXPECT_EQ(json::flatMember(R"({"payload":{"messageId":3},"messageId":4})", "messageId"),
              std::nullopt);
    EXPECT_EQ(json::flatMember(R"({"payload":"no id"})", "messageId"), std::nullopt);
    EXPECT_EQ(json::flatMember(R"([{"messageId":1}])", "messageId"), std::nullopt);
    EXPECT_EQ(json::flatMember("{\"messageId\":5", "messageId"), "5");
}

TEST(JsonTextTest, MessageIdIsReadAsTheRequestChannelReadsIt) {
    struct Row {
        const char* text;
        std::optional<std::uint64_t> id;
    };
    const Row rows[] = {
        {"3", 3},
        {"3.9", 3},
        {"-1", 18446744073709551615ull},
        {"-2.5", 18446744073709551614ull},
        {"1e2", 100},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"9223372036854775808", 9223372036854775808ull},
        {"-9223372036854775808", 9223372036854775808ull},
        {"1e400", std::nullopt},
        {"1e-400", 0},
        {"\"3\"", std::nullopt},
        {"null", std::nullopt},
        {"3x", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(json::messageIdOf(row.text), row.id);
    }
}

}  // namespace

// The UiService's own service calls: argument reading, replies, scheduling, analysis options
// and the front-end log bridge.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServiceCalls.hpp"
#include "UiConfiguration.hpp"
#include "UiService.hpp"
#include "alm/ProjectExceptions.hpp"
#include "foundation/core/except/Exception.hpp"
#include "orlix/host/MainThread.hpp"
#include "support/HostTest.hpp"
#include "support/UiServiceTestKit.hpp"

using alm::JsonType;
using dashboard::UiService;
namespace args = dashboard::service_calls;

namespace {

using MissingArgument =
    foundation::core::except::Exception<alm::project_except::InvalidServiceArgument>;

// The key a missing-argument error names, or what else the call did.
std::string outcomeOf(UiService& service, const std::string& call, const JsonType& arguments) {
    try {
        // The reply is dumped to compact text behind a prefix, so a returned value, a missing key
        // and any other failure can all be compared as one string.
        return "reply " + service.serviceCall(call, arguments).dump();
    } catch (const MissingArgument& e) {
        // The first argument of the message is the key that was looked for. An error without
        // arguments would make at(0) throw from inside this handler, and the handler below would
        // not catch that.
        return "missing " + e.messageId().arguments().at(0);
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

}  // namespace

// Each test gets a fresh service and a log capture that is in place before the service is made and
// outlasts the fixture's hold on it. The host base class is set up first and torn down last,
// around both.
class UiServiceCallsTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        logs = std::make_unique<orlix::testing::LogCapture>();
        service = orlix::testing::makeUiService("s1");
    }
    void TearDown() override {
        // Reverse order of SetUp: the service goes first, so the capture is still there for
        // anything logged while it is destroyed.
        service.reset();
        logs.reset();
        HostTest::TearDown();
    }

    std::unique_ptr<orlix::testing::LogCapture> logs;
    std::shared_ptr<UiService> service;
};

// With several keys absent, the one named shows the reading order. For logFrontEndMessage it is
// message, logLevel, classOrDomain: null arguments name message, and adding message moves the
// failure on to logLevel. Swapping two reads in a call changes these expectations.
TEST_F(UiServiceCallsTest, ReadsArgumentsLastFirstAndNamesTheFirstFailure) {
    struct Row {
        std::string call;
        JsonType arguments;
        std::string expected;
    };
    // The JSON library's own text up to the type name; each row appends the name of the type it
    // passes, such as number or null.
    const std::string notString =
        "error [json.exception.type_error.302] type must be string, but is ";
    // Arguments that are no object (null, an array, a bare string) count as lacking the key, even
    // when they contain its name as a value. A key present with null is not missing: it fails as a
    // wrong type. For cancelOperations the list itself is checked first and then its elements, so
    // [1] passes as an array and fails on the number.
    const std::vector<Row> rows = {
        {"subscribeToProjectEvents", nullptr, "missing projectPath"},
        {"subscribeToProjectEvents", JsonType::array({"projectPath"}), "missing projectPath"},
        {"unsubscribeToProjectEvents", "projectPath", "missing projectPath"},
        {"logFrontEndMessage", nullptr, "missing message"},
        {"logFrontEndMessage", {{"classOrDomain", "D"}, {"logLevel", "INFO"}}, "missing message"},
        {"logFrontEndMessage", {{"message", "m"}}, "missing logLevel"},
        {"logFrontEndMessage", {{"message", "m"}, {"logLevel", "INFO"}}, "missing classOrDomain"},
        // The mistyped key is read before the missing one.
        {"logFrontEndMessage", {{"message", 5}}, notString + "number"},
        {"logFrontEndMessage", {{"message", "m"}, {"logLevel", false}}, notString + "boolean"},
        {"getAnalysisOptions", JsonType::object(), "missing artifactClass"},
        {"getAnalysisOptions", {{"artifactClass", "c"}}, "missing artifactId"},
        {"getAnalysisOptions",
         {{"artifactClass", "c"}, {"artifactId", "a"}},
         "missing projectPath"},
        {"getAnalysisOptions",
         {{"artifactClass", "c"}, {"artifactId", "a"}, {"projectPath", nullptr}},
         notString + "null"},
        {"frontEndUiEvent", nullptr, "missing value"},
        {"frontEndUiEvent", {{"value", "v"}}, "missing timestamp"},
        {"frontEndUiEvent", {{"value", "v"}, {"timestamp", 1}}, "missing eventName"},
        {"frontEndUiEvent",
         {{"value", "v"}, {"timestamp", 1}, {"eventName", "e"}},
         "missing sessionId"},
        {"frontEndUiEvent",
         {{"value", "v"}, {"timestamp", "123"}},
         "error [json.exception.type_error.302] type must be number, but is string"},
        {"cancelOperations", JsonType::object(), "missing operations"},
        {"cancelOperations",
         {{"operations", "abc"}},
         "error [json.exception.type_error.302] type must be array, but is string"},
        {"cancelOperations", {{"operations", {1}}}, notString + "number"},
        {"subscribeToProjectEvents", {{"projectPath", 5}}, notString + "number"},
    };
    for (const auto& row : rows) {
        // Several rows share a call name, so the trace needs the arguments too to tell them apart.
        SCOPED_TRACE(row.call + " " + row.arguments.dump());
        EXPECT_EQ(outcomeOf(*service, row.call, row.arguments), row.expected);
    }
}

TEST_F(UiServiceCallsTest, BothServicesGiveOneTextForANumberWhereAStringBelongs) {
    const std::string expected =
        "error [json.exception.type_error.302] type must be string, but is number";
    EXPECT_EQ(outcomeOf(*service, "subscribeToProjectEvents", {{"projectPath", 5}}), expected);
    auto& store = *dashboard::UiConfiguration::getShared();
    // outcomeOf takes only a UiService, so the store needs its own wrapper. It has no branch for
    // missing keys, as each call below passes the keys it is about and gets only a type wrong.
    const auto storeOutcome = [&](const std::string& call, const JsonType& arguments) {
        try {
            return "reply " + store.serviceCall(call, arguments).dump();
        } catch (const std::exception& e) {
            return std::string("error ") + e.what();
        }
    };
    EXPECT_EQ(storeOutcome("getLayoutNames", {{"projectPath", 5}}), expected);
    // projectPath is a proper string here, so the number in filePath is the only value that can
    // cause the error.
    EXPECT_EQ(storeOutcome("setLayoutConfigFile", {{"projectPath", "/p"}, {"filePath", 5}}),
              expected);
}

TEST_F(UiServiceCallsTest, KnownCallsAnswerResultAndOthersNull) {
    struct Row {
        std::string call;
        JsonType arguments;
        std::string expected;
    };
    // Empty strings and a path that does not exist are accepted, and an extra key is ignored.
    // Names must match exactly, in case and trailing blanks too. An unknown name answers a bare
    // null without its arguments being examined: "GetAnalysisOptions" with null arguments gives
    // null, where the real name would report a missing key.
    const std::vector<Row> rows = {
        {"getAnalysisOptions",
         {{"projectPath", ""}, {"artifactId", ""}, {"artifactClass", ""}, {"extra", {1, 2}}},
         R"(reply {"result":{"AnalyzeLibraries":true,"ModelReferencesSimulationMode":"All"}})"},
        {"getAnalysisOptions",
         {{"projectPath", "/no/such"}, {"artifactId", "x"}, {"artifactClass", "y"}},
         R"(reply {"result":{"AnalyzeLibraries":true,"ModelReferencesSimulationMode":"All"}})"},
        {"subscribeToProjectEvents", {{"projectPath", ""}}, R"(reply {"result":null})"},
        {"unsubscribeToProjectEvents", {{"projectPath", "/never"}}, R"(reply {"result":null})"},
        {"logFrontEndMessage",
         {{"classOrDomain", "D"}, {"logLevel", "INFO"}, {"message", "m"}},
         R"(reply {"result":null})"},
        {"frontEndUiEvent",
         {{"sessionId", "s"}, {"eventName", "e"}, {"timestamp", 5}, {"value", "v"}},
         R"(reply {"result":null})"},
        {"cancelOperations", {{"operations", JsonType::array()}}, R"(reply {"result":true})"},
        {"getanalysisoptions", JsonType::object(), "reply null"},
        {"GetAnalysisOptions", nullptr, "reply null"},
        {"cancelOperations ", JsonType::object(), "reply null"},
        {"", JsonType::object(), "reply null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.call);
        EXPECT_EQ(outcomeOf(*service, row.call, row.arguments), row.expected);
    }
}

TEST(UiServiceArguments, TimestampKeepsIntegerBitsAndTruncatesFloats) {
    struct Row {
        JsonType value;
        std::uint64_t expected;
    };
    // Negative values wrap modulo 2^64: -1 becomes the largest value, and -1.9 is first truncated
    // to -1 and then wraps the same way. The largest unsigned value must come back unchanged,
    // which a detour through double would spoil by rounding it to 2^64.
    const std::vector<Row> rows = {
        {1.9, 1},
        {-1, std::numeric_limits<std::uint64_t>::max()},
        {-1.9, std::numeric_limits<std::uint64_t>::max()},
        {0.5, 0},
        {JsonType(std::numeric_limits<std::uint64_t>::max()),
         std::numeric_limits<std::uint64_t>::max()},
        {1700000000123.75, 1700000000123},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.dump());
        EXPECT_EQ(args::readArgument<std::uint64_t>({{"timestamp", row.value}}, "timestamp"),
                  row.expected);
    }
    // Beyond 64 bits a float has no integer to truncate to: refused, not undefined.
    for (const double huge : {1e30, -1e30}) {
        // The unsigned limit is about 1.8e19 and the signed minimum about -9.2e18, so 1e30 and
        // -1e30 lie outside both ranges.
        EXPECT_THROW(args::readArgument<std::uint64_t>({{"timestamp", huge}}, "timestamp"),
                     foundation::core::except::IUserException);
    }
}

TEST(UiServiceArguments, TextsConvertToUtf16AndListsKeepTheirOrder) {
    // The text is 11 bytes in UTF-8 but 7 units in UTF-16, so a copy made byte by byte would not
    // match.
    EXPECT_EQ(args::readArgument<ustring>({{"k", "Grüße €"}}, "k"), u"Grüße €");
    // The repeated "b" would expose sorting as well as the removal of duplicates. The parentheses
    // around the expected vector keep the macro from splitting it at its commas.
    EXPECT_EQ(args::readArgument<std::vector<std::string>>({{"k", {"b", "a", "b"}}}, "k"),
              (std::vector<std::string>{"b", "a", "b"}));
}

TEST_F(UiServiceCallsTest, OnlyCancelOperationsRunsOffTheMainThread) {
    // The front end's calls go through the framework's scheduling.
    std::atomic<bool> onMain{false};
    // Atomic because the response callback may run on another thread while this one polls.
    std::atomic<bool> done{false};
    const auto run = [&](const std::string& call, const JsonType& arguments) {
        done = false;
        // Calling the service's serviceCall directly would hand the reply straight back and show
        // nothing of the scheduling, so the call goes through the connector with the service as an
        // argument.
        alm::IServiceConnector::serviceCall(
            service, call, arguments,
            [&](alm::IServiceConnector::ServiceResponse&&) {
                // Stored before done is set, so whoever sees done as true also reads the thread
                // recorded for this same call.
                onMain = orlix::host::isMainThread();
                done = true;
            },
            nullptr);
        // Work meant for the main thread can run only while this thread pumps; blocking here would
        // leave those calls waiting. The wait also keeps the callback from outliving the locals it
        // captures by reference.
        orlix::testing::pumpUntil([&] { return done.load(); }, call + " to complete");
        return onMain.load();
    };
    // The empty object lacks the required keys, which does not matter: only the thread of the
    // response is looked at, not its content.
    EXPECT_TRUE(run("getAnalysisOptions", JsonType::object()));
    EXPECT_TRUE(run("noSuchCall", JsonType::object()));
    // With a capital C this is just another unknown name, so it stays on the main thread.
    EXPECT_TRUE(run("CancelOperations", JsonType::object()));
    EXPECT_FALSE(run("cancelOperations", {{"operations", JsonType::array()}}));
    // The choice is made by the name alone: bad arguments fail there too.
    EXPECT_FALSE(run("cancelOperations", nullptr));
}

// ---- the front-end log bridge ----

TEST_F(UiServiceCallsTest, RelaysFrontEndMessagesWithTheirDomainAndLevel) {
    struct Row {
        std::string domain;
        std::string level;
        std::string expectedLevel;
        bool warnsAboutLevel;
    };
    // A level that is not accepted is relayed as WARN and reported. Lower-case "warn" shows that
    // the spelling counts: the message ends up at WARN either way, yet the warning is still
    // logged.
    const std::vector<Row> rows = {
        {"Dashboard.Chart", "ERROR", "ERROR", false},
        {"Dashboard.Chart", "DEBUG", "DEBUG", false},
        {"Web", "FATAL", "FATAL", false},
        {"Web", "warn", "WARN", true},
        {"Web", "NONE", "WARN", true},
        {"Web", "", "WARN", true},
    };
    // Placeholders and quotes would reveal any formatting or escaping on the way, since no
    // arguments exist to fill {0} and {1}.
    const std::string format = "chart {0} failed: {1} \"quoted\"";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.level);
        // Drops the previous row's records; the exact counts below depend on it.
        logs->clear();
        service->logFrontEndMessage(row.domain, row.level, format);

        const auto relayed = logs->records(row.domain);
        // Must be an assertion that ends the test, since the checks after it index the first
        // record.
        ASSERT_EQ(relayed.size(), 1u);
        EXPECT_EQ(relayed[0].level, row.expectedLevel);
        EXPECT_EQ(relayed[0].function, "");
        EXPECT_EQ(relayed[0].line, "0");
        // Passed on as the format, unformatted, with no arguments.
        EXPECT_EQ(relayed[0].messageFormat, format);
        EXPECT_TRUE(relayed[0].arguments.empty());
        EXPECT_EQ(relayed[0].text, format);

        // No row uses "UiService" as its domain, so the service's own warnings cannot mix with
        // relayed messages.
        const auto own = logs->records("UiService");
        if (!row.warnsAboutLevel) {
            EXPECT_TRUE(own.empty());
            continue;
        }
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(own[0].level, "WARN");
        // The full signature is part of the expectation, so changing the method's parameters or
        // return type means changing this text too.
        EXPECT_EQ(own[0].function,
                  "void dashboard::UiService::logFrontEndMessage(const string&, const string&, "
                  "const string&)");
        EXPECT_NE(own[0].line, "0");
        EXPECT_EQ(own[0].messageFormat, "Invalid log level {0}");
        // The rejected level travels as an argument, not inside the format; an empty level still
        // counts as one argument.
        EXPECT_EQ(own[0].arguments, std::vector<std::string>{row.level});
        // The warning comes before the message it is about.
        EXPECT_EQ(logs->records().front().domain, "UiService");
    }
}

TEST_F(UiServiceCallsTest, DisabledDomainDropsTheMessageQuietly) {
    // No other test here logs to this domain, so switching it off cannot hide a message they
    // expect.
    alm::utils::LoggerConfig::get()->setDomainEnabled("Quiet", false);
    EXPECT_EQ(outcomeOf(*service, "logFrontEndMessage",
                        {{"classOrDomain", "Quiet"}, {"logLevel", "ERROR"}, {"message", "m"}}),
              R"(reply {"result":null})");
    // Looks at every domain, not only "Quiet", so a warning from the service about the dropped
    // message would fail here as well.
    EXPECT_TRUE(logs->records().empty());
}

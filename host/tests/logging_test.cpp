/*
 * Follows log records from the logging calls through the filters to file and memory destinations
 * and checks what arrives. A record passed to outputTexts goes to the added destinations whose
 * filters let it through, and a FATAL record also runs the fatal error handler. The configuration
 * is shared state, so the fixture starts it anew for each test and stops its clock at the epoch,
 * which makes the written times predictable. Host errors take the same route but fall back to
 * stderr when logging is off or a destination throws.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../src/runtime/HostLog.hpp"
#include "alm/utils/LogOutputs.hpp"
#include "alm/utils/Logger.hpp"
#include "alm/utils/LoggerConfig.hpp"

using namespace alm::utils;

namespace {

const LoggerItems kNoItems;

// The texts come in as plain pointers and must stay alive while the result is in use. The default
// function and line produce the fixed location void f():7 in text output.
LogParameters params(LogLevel level, const char* domain, const char* format,
                     const char* function = "void f()", int line = 7) {
    return LogParameters{level, domain, function, line, format, kNoItems};
}

class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Shutting down first means that the test does not depend on what ran before it, including
        // tests without this fixture.
        LoggerConfig::shutdown();
        config = &LoggerConfig::initialize();
        config->setClock([] { return std::chrono::system_clock::time_point{}; });
    }
    void TearDown() override { LoggerConfig::shutdown(); }

    LoggerConfig* config = nullptr;
};

// Splits at line feeds only, so an unescaped one in a message shows up as an extra line. A file
// that cannot be opened gives an empty list.
std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

TEST_F(LoggingTest, TextOutputFillsPlaceholdersAndEscapesControlCharacters) {
    struct Row {
        const char* name;
        std::string format;
        std::vector<std::string> arguments;
        std::string message;  // as written after the fixed head of the line
    };
    // Only digits between braces that match an argument are replaced. In {{0} the first brace is
    // followed by no digit and stays, which gives {X. Filled-in text is not searched again, so an
    // argument {1} remains {1}. LF, CR and TAB get their short escapes and other characters below
    // 0x20 become \x with two hex digits, so ESC is written \x1B, while DEL is left alone. The
    // strings with explicit lengths keep an embedded NUL.
    const Row rows[] = {
        {"filled", "a {0} b", {"X"}, "a X b"},
        {"index beyond arguments", "{0} {1}", {"X"}, "X {1}"},
        {"no arguments", "{0}", {}, "{0}"},
        {"brace at end", "tail {", {"X"}, "tail {"},
        {"brace with letter", "{x}", {"X"}, "{x}"},
        {"huge index", "{99999999999}", {"X"}, "{99999999999}"},
        {"digits without close", "{12", {"X"}, "{12"},
        {"empty braces", "{}", {"X"}, "{}"},
        {"closing brace alone", "} {0}", {"X"}, "} X"},
        {"double open brace", "{{0}", {"X"}, "{X"},
        {"argument not rescanned", "{0}", {"{1}"}, "{1}"},
        {"repeated", "{0}{0}", {"ab"}, "abab"},
        {"LF in message", "one\nfake 1970 FATAL [x] two", {}, "one\\nfake 1970 FATAL [x] two"},
        {"CR and TAB in message", "a\rb\tc", {}, "a\\rb\\tc"},
        {"LF in argument", "v={0}", {"1\n2"}, "v=1\\n2"},
        {"other C0 in argument", "{0}", {std::string("\x01\x1b[31m\x7f", 7)}, "\\x01\\x1B[31m\x7f"},
        {"NUL in argument", "{0}", {std::string("a\0b", 3)}, "a\\x00b"},
        {"UTF-8 kept",
         "gr\xC3\xBC\xC3\x9F {0}",
         {"\xE2\x82\xAC"},
         "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
    };
    const auto path = std::filesystem::path(::testing::TempDir()) / "logging_text_output.log";
    // Lines left by an earlier run could upset the count below.
    std::filesystem::remove(path);
    auto output = makeFileOutput(path);
    config->addOutput(output);
    for (const auto& row : rows) {
        ASSERT_TRUE(
            config->outputTexts(params(LogLevel::WARN, "Dom", row.format.c_str()), row.arguments));
    }
    // The output is still open at this point, so records have to reach the file without waiting
    // for it to be closed.
    const auto lines = readLines(path);
    // Has to stop the test on a mismatch, because the loop uses the line index to read rows and
    // could run past its end.
    ASSERT_EQ(lines.size(), std::size(rows)) << "a record forged or lost a line";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(lines[i], "1970-01-01T00:00:00.000Z WARN [Dom] void f():7 " + rows[i].message);
    }
}

TEST_F(LoggingTest, TextOutputEscapesDomainAndFunctionAndOmitsAnEmptyLocation) {
    const auto path = std::filesystem::path(::testing::TempDir()) / "logging_text_fields.log";
    std::filesystem::remove(path);
    auto output = makeFileOutput(path);
    config->addOutput(output);
    config->outputTexts(params(LogLevel::INFO, "front\nend", "m", "", 0), {});
    config->outputTexts(params(LogLevel::ERROR, "d", "m", "g\r()", 3), {});
    // 42 is no named level; it is written as NONE and the record is still delivered.
    config->outputTexts(params(static_cast<LogLevel>(42), "d", "m", "", 0), {});
    EXPECT_EQ(readLines(path), (std::vector<std::string>{
                                   "1970-01-01T00:00:00.000Z INFO [front\\nend] m",
                                   "1970-01-01T00:00:00.000Z ERROR [d] g\\r():3 m",
                                   "1970-01-01T00:00:00.000Z NONE [d] m",
                               }));
}

TEST(LoggingFiles, FileOutputThatCannotBeOpenedThrows) {
    // The missing parent folders are not created; the failure is reported at once instead of at
    // the first record.
    EXPECT_THROW(makeFileOutput("/nonexistent-dir/x/y.log"), std::system_error);
}

TEST(LoggingTime, FormatsIsoUtcWithMilliseconds) {
    using namespace std::chrono;
    struct Row {
        system_clock::time_point time;
        const char* text;
    };
    // Fractions of a millisecond are cut off: rounding up the extra 999 microseconds would carry
    // the leap day over into March. The last row lies 500 ms before the epoch, where rounding
    // toward zero would land on second 0, so the time has to be rounded down to -1 s plus 500 ms.
    const Row rows[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        {sys_days{2026y / 12 / 22} + 14h + 5min + 9s + 123ms, "2026-12-22T14:05:09.123Z"},
        {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms + 999us, "2024-02-29T23:59:59.999Z"},
        {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59.500Z"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(LoggerConfig::formatTime(row.time), row.text);
    }
}

TEST_F(LoggingTest, GenerateTimeUsesTheClockAndTheSystemClockByDefault) {
    using namespace std::chrono;
    config->setClock([] { return sys_days{2026y / 1 / 2} + 3h + 4min + 5s + 6ms; });
    EXPECT_EQ(config->generateTime(), "2026-01-02T03:04:05.006Z");
    // A null clock brings back the system clock. Its time is not known in advance, so only the
    // format is checked.
    config->setClock(nullptr);
    EXPECT_TRUE(std::regex_match(config->generateTime(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(LoggingFilters, PassByDomainMinimumElseGeneralMinimum) {
    MemoryOutput output;
    EXPECT_TRUE(output.hasPassedFilters(params(static_cast<LogLevel>(-5), "A", "")))
        << "without filters every level value passes";
    // A domain minimum replaces the general one in both directions: Chatty refuses WARN although
    // the general minimum allows it, and Debug lets DEBUG through although the general minimum
    // does not.
    output.setMinimumLevel(LogLevel::WARN);
    output.setDomainMinimumLevel("Chatty", LogLevel::ERROR);
    output.setDomainMinimumLevel("Debug", LogLevel::DEBUG);
    struct Row {
        const char* domain;
        LogLevel level;
        bool passes;
    };
    // Domain names are case-sensitive, so debug falls under the general minimum. Values without a
    // name are compared as numbers: 0 is too low and 99 passes.
    const Row rows[] = {
        {"A", LogLevel::INFO, false},           {"A", LogLevel::WARN, true},
        {"A", LogLevel::FATAL, true},           {"Chatty", LogLevel::WARN, false},
        {"Chatty", LogLevel::ERROR, true},      {"Debug", LogLevel::DEBUG, true},
        {"debug", LogLevel::DEBUG, false},      {"A", static_cast<LogLevel>(0), false},
        {"A", static_cast<LogLevel>(99), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.domain) + " " + std::to_string(int(row.level)));
        EXPECT_EQ(output.hasPassedFilters(params(row.level, row.domain, "")), row.passes);
    }
    // A null domain is accepted as input; INFO is below the general minimum, so the record is
    // refused.
    EXPECT_FALSE(output.hasPassedFilters(params(LogLevel::INFO, nullptr, "")));
    // Both kinds of filter have to go, since either the general WARN or Chatty's ERROR would still
    // refuse the DEBUG record below.
    output.clearFilters();
    EXPECT_TRUE(output.hasPassedFilters(params(LogLevel::DEBUG, "Chatty", "")));
}

TEST_F(LoggingTest, DeliveryAppliesEachDestinationsFilters) {
    auto all = std::make_shared<MemoryOutput>();
    auto errorsOnly = std::make_shared<MemoryOutput>();
    errorsOnly->setMinimumLevel(LogLevel::ERROR);
    config->addOutput(all);
    config->addOutput(errorsOnly);
    config->addOutput(all);  // a second add changes nothing
    config->outputTexts(params(LogLevel::INFO, "D", "i"), {});
    config->outputTexts(params(LogLevel::ERROR, "D", "e {0}", "", 0), {"x"});
    // Delivering twice to the destination that was added twice would give four records here.
    ASSERT_EQ(all->size(), 2u);
    ASSERT_EQ(errorsOnly->size(), 1u);
    // The record keeps the format and the arguments as they were passed, next to the filled text,
    // and holds the line number as a string.
    const LogRecord record = errorsOnly->records()[0];
    EXPECT_EQ(record.level, "ERROR");
    EXPECT_EQ(record.domain, "D");
    EXPECT_EQ(record.function, "");
    EXPECT_EQ(record.line, "0");
    EXPECT_EQ(record.time, "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(record.messageFormat, "e {0}");
    EXPECT_EQ(record.arguments, std::vector<std::string>{"x"});
    EXPECT_EQ(record.text, "e x");

    config->removeOutput(all);
    config->outputTexts(params(LogLevel::ERROR, "D", "again"), {});
    EXPECT_EQ(all->size(), 2u);
    EXPECT_EQ(errorsOnly->size(), 2u);
}

TEST_F(LoggingTest, FatalRecordFlushesDestinationsAndTheProcessGoesOn) {
    auto output = std::make_shared<MemoryOutput>();
    config->addOutput(output);
    // These five levels must not trigger a flush, and the value 6 must not be mistaken for FATAL.
    // With the two FATAL records that follow, they make up the seven records counted below.
    for (const LogLevel level : {LogLevel::DEBUG, LogLevel::INFO, LogLevel::WARN, LogLevel::ERROR,
                                 static_cast<LogLevel>(6)}) {
        config->outputTexts(params(level, "FrontEnd", "not fatal"), {});
    }
    EXPECT_EQ(output->flushCount(), 0u);
    config->outputTexts(params(LogLevel::FATAL, "FrontEnd", "fatal from outside"), {});
    config->outputTexts(params(LogLevel::FATAL, "FrontEnd", "and again"), {});
    EXPECT_EQ(output->flushCount(), 2u);
    EXPECT_EQ(output->size(), 7u) << "still logging after FATAL";

    int calls = 0;
    // A handler set here replaces the default one that flushes, so the flush count stays at 2 from
    // now on.
    config->setFatalErrorHandler([&] { ++calls; });
    config->outputTexts(params(LogLevel::FATAL, "FrontEnd", "custom"), {});
    EXPECT_EQ(calls, 1);
    // Null means no handler at all, not a return to the default: the next FATAL record neither
    // raises calls nor flushes.
    config->setFatalErrorHandler(nullptr);
    config->outputTexts(params(LogLevel::FATAL, "FrontEnd", "no handler"), {});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(output->flushCount(), 2u);
}

TEST_F(LoggingTest, RecordsAreDroppedWhileLoggingIsNotInitialised) {
    auto output = std::make_shared<MemoryOutput>();
    config->addOutput(output);
    // Clearing the flag leaves the destinations registered. The record sent meanwhile is dropped,
    // not held back, so just one record is there after the flag is set again.
    LoggerConfig::InitializedFlag = false;
    EXPECT_FALSE(config->outputTexts(params(LogLevel::ERROR, "D", "m"), {}));
    EXPECT_EQ(output->size(), 0u);
    LoggerConfig::InitializedFlag = true;
    EXPECT_TRUE(config->outputTexts(params(LogLevel::ERROR, "D", "m"), {}));
    EXPECT_EQ(output->size(), 1u);
}

TEST_F(LoggingTest, LoggerIsEnabledUnlessItsDomainIsSwitchedOff) {
    // Both loggers exist before the domain is switched off, so isEnabled has to look up the
    // current state on each call. Passing true as the second argument exempts a logger from the
    // switch.
    const Logger logger("UiService", false);
    const Logger always("UiService", true);
    EXPECT_TRUE(logger.isEnabled());
    config->setDomainEnabled("UiService", false);
    EXPECT_FALSE(logger.isEnabled());
    EXPECT_TRUE(always.isEnabled());
    EXPECT_TRUE(Logger("uiservice", false).isEnabled()) << "domains are case-sensitive";
    config->setDomainEnabled("UiService", true);
    EXPECT_TRUE(logger.isEnabled());
}

TEST_F(LoggingTest, HostErrorsBecomeErrorRecordsWithTheirTextQuotedVerbatim) {
    auto output = std::make_shared<MemoryOutput>();
    config->addOutput(output);
    // The braces must not be taken for placeholders. The line feed also arrives unchanged, because
    // escaping belongs to the text output and not to the record.
    orlix::host::detail::logHostError("bus", "handler threw: {0} {x}\n");
    ASSERT_EQ(output->size(), 1u);
    const LogRecord record = output->records()[0];
    EXPECT_EQ(record.level, "ERROR");
    EXPECT_EQ(record.domain, "bus");
    EXPECT_EQ(record.text, "handler threw: {0} {x}\n");

    // With logging off, the error must go to stderr instead of being lost, and the destination
    // still holds just the first record.
    LoggerConfig::InitializedFlag = false;
    ::testing::internal::CaptureStderr();
    orlix::host::detail::logHostError("bus", "before logging");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[bus]: before logging"), std::string::npos) << err;
    EXPECT_EQ(output->size(), 1u);
}

TEST_F(LoggingTest, AFailingDestinationSendsHostErrorsToStderr) {
    // Throws from inside the delivery of a record, which stands in for a destination that can no
    // longer write.
    struct Throwing : MemoryOutput {
        void finishRecord(const LogParameters&) override { throw std::runtime_error("disk"); }
    };
    auto throwing = std::make_shared<Throwing>();
    config->addOutput(throwing);
    ::testing::internal::CaptureStderr();
    // The destination's exception must not leave this call; the message goes to stderr instead.
    orlix::host::detail::logHostError("bus", "lost?");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("lost?"), std::string::npos);
    // The delivery mutex was released on the way out.
    config->setFatalErrorHandler(nullptr);
    // A destination that failed stays registered.
    EXPECT_EQ(config->outputCount(), 1u);
}

/*
 * Checks how a log call travels from a Logger through LoggerConfig to the registered destinations,
 * and how levels map to names. The fixture restarts the configuration around each test and gives
 * it a clock with a fixed time. A record that passes the logger's switch gets its time text, is
 * offered to the destinations, and reaches those that take it as start, arguments and finish;
 * FATAL then runs the fatal handler. Tests own their destinations through shared_ptr, because the
 * configuration does not keep them alive. RecordingOutput exposes the order of calls, MemoryOutput
 * the finished records.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alm/utils/LogOutputs.hpp"
#include "logging/Logging.hpp"

using alm::utils::Logger;
using alm::utils::LoggerConfig;
using alm::utils::LogLevel;
using alm::utils::LogParameters;

namespace {

// One shared journal of every call the destinations and the fatal handler receive, so that a
// test sees the order across destinations.
using Journal = std::vector<std::string>;

// The journal is held by reference and must outlive this object. It has no lock, so this class
// suits tests that log from a single thread; the concurrent test uses MemoryOutput.
class RecordingOutput : public LoggerConfig::Output {
  public:
    RecordingOutput(std::string name, Journal& journal, bool takes = true)
        : name_(std::move(name)), journal_(journal), takes_(takes) {}

    bool matches(const LogParameters&) override {
        journal_.push_back(name_ + " matches");
        // Answering false must end the exchange for this record: no start, argument or finish may
        // follow in the journal.
        return takes_;
    }
    void startRecord(const LogParameters& p) override {
        journal_.push_back(name_ + " start " + p.messageFormat);
    }
    void addArgument(std::string value, bool positional, const char* name) override {
        // The name is read in the named branch alone, because a positional argument comes with a
        // null name that must not be appended to a string.
        journal_.push_back(name_ + (positional ? " pos " : std::string(" named ") + name + " ") +
                           value);
        EXPECT_EQ(positional, name == nullptr);
    }
    void finishRecord(const LogParameters&) override { journal_.push_back(name_ + " finish"); }

  private:
    std::string name_;
    Journal& journal_;
    bool takes_;
};

class ModuleLoggingTest : public ::testing::Test {
  protected:
    // Shutting down first keeps a configuration left by earlier code from leaking into the test.
    // The clock stands at 1234 ms after the epoch, which gives the time text
    // 1970-01-01T00:00:01.234Z, and it counts its calls so that tests can tell when a time text
    // was made.
    void SetUp() override {
        LoggerConfig::shutdown();
        config = &LoggerConfig::initialize();
        config->setClock([this] {
            ++clockReads;
            return std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1234);
        });
    }
    // The clock, and in one test the fatal handler, capture the fixture's this pointer, so the
    // shutdown has to happen while the fixture still exists.
    void TearDown() override { LoggerConfig::shutdown(); }

    LoggerConfig* config = nullptr;
    // Atomic because the concurrent test logs from several threads, and each record reads the
    // clock.
    std::atomic<int> clockReads{0};
    Journal journal;
    // Stays empty; it supplies the argument list for records passed straight to the configuration.
    alm::utils::LoggerItems items;
};

// Lists the six named arguments in the order a destination must receive them. The domain and the
// time are fixed, so callers have to log as UiService under the fixture's clock.
std::vector<std::string> namedArguments(const std::string& who, const std::string& level,
                                        const std::string& function, const std::string& line,
                                        const std::string& format) {
    return {who + " named level " + level,
            who + " named domain UiService",
            who + " named function " + function,
            who + " named line " + line,
            who + " named time 1970-01-01T00:00:01.234Z",
            who + " named messageFormat " + format};
}

}  // namespace

TEST(LogLevelText, NamesLevelsOneToFiveAndNoneOtherwise) {
    // The rows cover both neighbours of the valid range, 0 and 6, and the extremes of int, where a
    // table lookup without a range check would read out of bounds.
    const struct {
        int value;
        const char* text;
    } rows[] = {{1, "DEBUG"}, {2, "INFO"}, {3, "WARN"},  {4, "ERROR"},        {5, "FATAL"},
                {0, "NONE"},  {6, "NONE"}, {-1, "NONE"}, {INT32_MAX, "NONE"}, {INT32_MIN, "NONE"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_STREQ(dashboard::levelToString(static_cast<LogLevel>(row.value)), row.text);
    }
}

TEST(LogLevelText, NameTableIsExactAndCaseSensitive) {
    using dashboard::logLevelsByName;
    // The size together with the five lookups below proves that the table has no further names.
    EXPECT_EQ(logLevelsByName.size(), 5u);
    ASSERT_EQ(logLevelsByName.count("WARN"), 1u);
    EXPECT_EQ(static_cast<int>(logLevelsByName.at("WARN")), 3);
    for (const auto* name : {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"}) {
        ASSERT_EQ(logLevelsByName.count(name), 1u) << name;
        // Checks the round trip: the level found under a name must give the same name back.
        EXPECT_STREQ(dashboard::levelToString(logLevelsByName.at(name)), name);
    }
    // NONE is what levelToString says for unknown levels, but it is not a name that can be looked
    // up. The other entries differ in case or by a space.
    for (const auto* name : {"warn", "Warn", "NONE", "", "WARN ", " WARN"}) {
        EXPECT_EQ(logLevelsByName.count(name), 0u) << '"' << name << '"';
    }
}

TEST_F(ModuleLoggingTest, OnlyTheMatchingDestinationGetsNamedThenPositionalArguments) {
    auto first = std::make_shared<RecordingOutput>("A", journal, false);
    auto second = std::make_shared<RecordingOutput>("B", journal, true);
    config->addOutput(first);
    config->addOutput(second);
    const Logger logger("UiService", false);
    logger.log("void f(int)", 42, LogLevel::WARN, "x {0} {1}", std::string("s"),
               ustring(u"gr\u00FC\u00DF \U0001F600"));

    // A refuses and so appears once. The format reaches B with its placeholders unfilled; the
    // arguments follow separately, the six named ones before the two positional ones. The last
    // character of the second argument lies outside the 16-bit range, a surrogate pair in UTF-16,
    // and must become the single four-byte sequence F0 9F 98 80.
    Journal expected{"A matches", "B matches", "B start x {0} {1}"};
    for (auto& entry : namedArguments("B", "WARN", "void f(int)", "42", "x {0} {1}")) {
        expected.push_back(entry);
    }
    expected.push_back("B pos s");
    expected.push_back("B pos gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
    expected.push_back("B finish");
    EXPECT_EQ(journal, expected);
}

TEST_F(ModuleLoggingTest, EveryTakingDestinationGetsTheSameTextsAndOutOfRangeLevelsSayNone) {
    auto first = std::make_shared<alm::utils::MemoryOutput>();
    auto second = std::make_shared<alm::utils::MemoryOutput>();
    config->addOutput(first);
    config->addOutput(second);
    const Logger logger("UiService", false);
    // Level 17 has no name, yet the record is still delivered, with NONE as its level text.
    logger.log("void g()", 9, static_cast<LogLevel>(17), "{0}", ustring(u"a"));
    logger.info("void h()", 10, "Incoming message {0}.", std::string("subscribe"));
    ASSERT_EQ(first->size(), 2u);
    for (const auto& output : {first, second}) {
        const auto records = output->records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].level, "NONE");
        EXPECT_EQ(records[0].text, "a");
        EXPECT_EQ(records[1].level, "INFO");
        EXPECT_EQ(records[1].function, "void h()");
        EXPECT_EQ(records[1].line, "10");
        EXPECT_EQ(records[1].text, "Incoming message subscribe.");
    }
    EXPECT_EQ(clockReads, 2) << "one time text per record, however many destinations";
}

TEST_F(ModuleLoggingTest, ExpiredDestinationIsDroppedByTheNextRecord) {
    auto first = std::make_shared<alm::utils::MemoryOutput>();
    auto gone = std::make_shared<alm::utils::MemoryOutput>();
    auto last = std::make_shared<alm::utils::MemoryOutput>();
    for (const auto& output : {first, gone, last}) {
        config->addOutput(output);
    }
    const Logger logger("UiService", false);
    logger.info("", 0, "before");
    EXPECT_EQ(gone->size(), 1u);
    // Drops the last owner. The configuration still counts 3 entries afterwards, since an expired
    // one is removed by the next record and not at the moment it dies.
    gone.reset();
    EXPECT_EQ(config->outputCount(), 3u);
    logger.info("", 0, "after");
    EXPECT_EQ(config->outputCount(), 2u);
    logger.info("", 0, "later");
    for (const auto& output : {first, last}) {
        const auto records = output->records();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].text, "before");
        EXPECT_EQ(records[1].text, "after");
        EXPECT_EQ(records[2].text, "later");
    }
}

TEST_F(ModuleLoggingTest, FatalHandlerRunsOnceAfterAllDestinationsEvenWhenNoneTookIt) {
    // The handler writes to the same journal as the destinations, so its place after both finish
    // lines can be checked.
    config->setFatalErrorHandler([this] { journal.push_back("handler"); });
    auto a = std::make_shared<RecordingOutput>("A", journal);
    auto b = std::make_shared<RecordingOutput>("B", journal);
    config->addOutput(a);
    config->addOutput(b);
    const Logger logger("UiService", false);

    logger.log("", 0, LogLevel::FATAL, "boom");
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "handler");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "handler"), 1);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "B finish"), 1);

    journal.clear();
    auto c = std::make_shared<RecordingOutput>("C", journal, false);
    config->removeOutput(a);
    config->removeOutput(b);
    config->addOutput(c);
    logger.log("", 0, LogLevel::FATAL, "boom");
    // C refuses the record, but the handler still runs: it depends on the level and not on a
    // delivery.
    EXPECT_EQ(journal, (Journal{"C matches", "handler"}));

    journal.clear();
    config->setDomainEnabled("Quiet", false);
    Logger("Quiet", false).log("", 0, LogLevel::FATAL, "switched off");
    EXPECT_TRUE(journal.empty()) << "a disabled logger's FATAL never reaches the configuration";

    // C is still registered and adds a matches line for each record, so this checks the number of
    // handler entries and not an empty journal. Level 6, above FATAL, must not trigger the handler
    // either.
    for (const int level : {0, 1, 2, 3, 4, 6, -5}) {
        logger.log("", 0, static_cast<LogLevel>(level), "not fatal");
    }
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "handler"), 0);
}

TEST_F(ModuleLoggingTest, DefaultFatalHandlerFlushesOutsideTheDeliveryLock) {
    // The default handler takes the delivery mutex to flush: were it called under that mutex
    // this record would never return.
    auto output = std::make_shared<alm::utils::MemoryOutput>();
    config->addOutput(output);
    Logger("FrontEnd", false).log("", 0, LogLevel::FATAL, "front end says FATAL");
    EXPECT_EQ(output->size(), 1u);
    EXPECT_EQ(output->flushCount(), 1u);
}

TEST_F(ModuleLoggingTest, NothingHappensWhileLoggingIsNotInitialised) {
    auto output = std::make_shared<RecordingOutput>("A", journal);
    config->addOutput(output);
    // Clearing the flag has to silence both routes, the Logger and a direct call to output, before
    // the clock is read or a destination is asked.
    LoggerConfig::InitializedFlag = false;
    const Logger logger("UiService", false);
    logger.log("void f()", 1, LogLevel::FATAL, "x {0}", std::string("y"));
    config->output(LogParameters{LogLevel::ERROR, "UiService", "", 0, "direct", items});
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(clockReads, 0) << "no time text before initialisation";

    // The time text is made once initialised, even for a record that no destination takes.
    LoggerConfig::InitializedFlag = true;
    // The INFO record falls below this minimum, so matches is not even called, while the clock
    // count still rises to 1: the time text is made before the destinations are filtered.
    output->setMinimumLevel(LogLevel::FATAL);
    logger.info("", 0, "filtered");
    EXPECT_TRUE(journal.empty()) << "filters come before matches";
    EXPECT_EQ(clockReads, 1);
}

TEST_F(ModuleLoggingTest, DisabledLoggerOrMissingDomainSwitchDropsTheRecord) {
    auto output = std::make_shared<alm::utils::MemoryOutput>();
    config->addOutput(output);
    config->setDomainEnabled("UiService", false);
    Logger("UiService", false).info("", 0, "dropped");
    EXPECT_EQ(clockReads, 0);
    // The second constructor argument overrides the domain switch, so this record passes although
    // UiService is switched off. Other passes without a switch having been set for it here.
    Logger("UiService", true).info("", 0, "always");
    Logger("Other", false).info("", 0, "other");
    const auto records = output->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "always");
    EXPECT_EQ(records[1].domain, "Other");
}

TEST_F(ModuleLoggingTest, DirectRecordKeepsBracesAndNullTextsBecomeEmpty) {
    auto output = std::make_shared<alm::utils::MemoryOutput>();
    config->addOutput(output);
    // With no positional arguments there is nothing to fill in, so {0} stays as literal text.
    config->output(LogParameters{LogLevel::ERROR, "FrontEnd", "", 0, "says {0}", items});
    config->output(LogParameters{LogLevel::ERROR, nullptr, nullptr, 0, nullptr, items});
    const auto records = output->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "says {0}");
    EXPECT_TRUE(records[0].arguments.empty());
    EXPECT_EQ(records[1].domain, "");
    EXPECT_EQ(records[1].function, "");
    EXPECT_EQ(records[1].messageFormat, "");
}

TEST_F(ModuleLoggingTest, ThrowingDestinationPassesTheErrorAndReleasesTheLock) {
    // Fails at the last step of a delivery, when the record has already been started and given its
    // arguments.
    struct Throwing : alm::utils::MemoryOutput {
        void finishRecord(const LogParameters&) override { throw std::runtime_error("full"); }
    };
    auto throwing = std::make_shared<Throwing>();
    config->addOutput(throwing);
    const Logger logger("UiService", false);
    EXPECT_THROW(logger.info("", 0, "x"), std::runtime_error);
    // The test still owns this destination, so it would not expire by itself and would make the
    // next record throw as well.
    config->removeOutput(throwing);  // takes the delivery mutex: it must be free again
    auto output = std::make_shared<alm::utils::MemoryOutput>();
    config->addOutput(output);
    logger.info("", 0, "y");
    EXPECT_EQ(output->size(), 1u);
}

TEST_F(ModuleLoggingTest, ConcurrentRecordsAllArriveWhileDestinationsComeAndGo) {
    auto steady = std::make_shared<alm::utils::MemoryOutput>();
    config->addOutput(steady);
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // Captures t by value, because the loop changes it while the threads are already running.
        writers.emplace_back([t] {
            const Logger logger("Worker" + std::to_string(t), false);
            for (int i = 0; i < kRecords; ++i) {
                logger.info("void work()", i, "{0}", std::to_string(i));
            }
        });
    }
    // Each passing destination loses its owner here at the end of its round, so writers meet live
    // and expired entries while the list changes. No writer logs under Nobody, so toggling it
    // exercises the switches without dropping a record.
    for (int i = 0; i < 50; ++i) {
        auto passing = std::make_shared<alm::utils::MemoryOutput>();
        config->addOutput(passing);
        config->setDomainEnabled("Nobody", i % 2 == 0);
    }
    // The count is final only after the joins: 4 threads with 200 records each must leave 800 in
    // the destination that was registered before they started.
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(steady->size(), static_cast<std::size_t>(kThreads * kRecords));
}

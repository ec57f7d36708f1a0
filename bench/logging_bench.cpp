/*
 * Times one info call as the caller sees it, once with an output that takes the record and once
 * with an output whose minimum level is ERROR. Both cases share one routine that configures a
 * single discarding output, logs in a loop and shuts logging down.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "logging/Logging.hpp"

namespace {

using alm::utils::LoggerConfig;
using alm::utils::LogParameters;

// Takes every record and throws it away, so that the figure is the front half's own cost.
class DiscardingOutput : public LoggerConfig::Output {
  public:
    void startRecord(const LogParameters&) override {}
    void addArgument(std::string value, bool, const char*) override {
        benchmark::DoNotOptimize(value.data());
    }
    void finishRecord(const LogParameters&) override {}
};

void runRecords(benchmark::State& state, bool taken) {
    LoggerConfig::shutdown();
    LoggerConfig& config = LoggerConfig::initialize();
    auto output = std::make_shared<DiscardingOutput>();
    if (!taken) {
        output->setMinimumLevel(alm::utils::LogLevel::ERROR);
    }
    config.addOutput(output);
    const alm::utils::Logger logger("UiService", false);
    for (auto _ : state) {
        // The std::string argument is built in every iteration, filtered or not, so both figures
        // include its cost.
        logger.info("void dashboard::UiService::handleMessage(const FrontEndMessage&)", 120,
                    "Incoming message {0}.", std::string("subscribeToProjectEvents"));
    }
    LoggerConfig::shutdown();
}

void BM_RecordTaken(benchmark::State& state) {
    runRecords(state, true);
}
void BM_RecordFilteredOut(benchmark::State& state) {
    runRecords(state, false);
}

BENCHMARK(BM_RecordTaken);
BENCHMARK(BM_RecordFilteredOut);

}  // namespace

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include "UiConfiguration.hpp"
#include "alm/JsonType.hpp"
#include "fl/i18n/KwLocale.hpp"
#include "fl/i18n/Unicode.hpp"

// The store reads and parses the configuration file on every query. These measure a query on
// the shipped default file against the bare read-and-parse of that file, in the same run, so
// the ratio shows what the store adds (lookup, copy, compact text, UTF-16 conversion).
namespace {

std::shared_ptr<dashboard::UiConfiguration> makeStore() {
    fl::i18n::KwLocale::setGlobal("en_US.UTF-8");  // no variant: one file read per query
    return std::make_shared<dashboard::UiConfiguration>();
}

void BM_ReadAndParseDefaultFile(benchmark::State& state) {
    const std::string path = fl::i18n::ustring_to_utf8(makeStore()->getLayoutConfigFile(u""));
    for (auto _ : state) {
        std::ifstream stream(path);
        alm::JsonType document = alm::JsonType::parse(stream);
        benchmark::DoNotOptimize(document);
    }
    if (std::ifstream(path).fail()) {
        state.SkipWithError("the shipped default file is missing");
    }
}
BENCHMARK(BM_ReadAndParseDefaultFile);

// The last layout of the file, so every element's name is read.
void BM_GetLayout(benchmark::State& state) {
    auto store = makeStore();
    for (auto _ : state) {
        ustring layout = store->getLayout(u"", u"Reports", u"");
        benchmark::DoNotOptimize(layout);
    }
    if (store->getLayout(u"", u"Reports", u"").empty()) {
        state.SkipWithError("layout not found");
    }
}
BENCHMARK(BM_GetLayout);

// Not in the German variant: read the variant, then the base file.
void BM_GetLayoutWithLocaleFallback(benchmark::State& state) {
    auto store = makeStore();
    for (auto _ : state) {
        ustring layout = store->getLayout(u"", u"Reports", u"de_DE");
        benchmark::DoNotOptimize(layout);
    }
}
BENCHMARK(BM_GetLayoutWithLocaleFallback);

void BM_GetLayoutNames(benchmark::State& state) {
    auto store = makeStore();
    for (auto _ : state) {
        auto names = store->getLayoutNames(u"");
        benchmark::DoNotOptimize(names);
    }
}
BENCHMARK(BM_GetLayoutNames);

}  // namespace

// Heap allocations per front-end request through the module, counted by this binary's own
// operator new (every library in the process calls it): a "getAnalysisOptions" request from
// one page's bus client until its reply reaches that client, and two of its parts on their own
// so that the whole can be split by area:
//
//   RequestAllocations/read          the channel reading a request text (module)
//   RequestAllocations/service_call  the call through the framework to the UiService's own
//                                    service on the main thread, until its callback (framework
//                                    and the module's own call)
//   RequestAllocations/round_trip    the whole request: the bus both ways, the channel, the
//                                    dispatch, the call and the reply
//
// The figure is the counter "allocations_per_request"; time per iteration is incidental. The
// main thread is the benchmark's own thread, pumped while it waits. The WebSocket bridge's own
// part is measured by bench/websocket_report.sh (a preloaded counter in `orlix serve`).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "FrontEndMessageService.hpp"
#include "FrontEndMessages.hpp"
#include "UiService.hpp"
#include "connector/common/DataBuffer.hpp"
#include "connector/message_service/MessageService.hpp"
#include "orlix/host/MainThread.hpp"
#include "orlix/host/Runtime.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// GCC takes free() after an inlined operator new for a mismatch; here new is malloc itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

using alm::JsonType;
using orlix::host::MainThread;

constexpr const char* kSession = "bench-session";
constexpr auto kWaitLimit = std::chrono::seconds(10);
const std::string kRequest =
    R"({"messageId":7,"session":"bench-session","serviceClass":"UiService","REST":true,)"
    R"("serviceCall":"getAnalysisOptions","servicePayload":{"projectPath":"/projects/demo",)"
    R"("artifactId":"model","artifactClass":"m"}})";
constexpr int kWarmUp = 200;

template <class T>
T take(foundation::spf::Future<T> future) {
    if (!future.waitFor(kWaitLimit)) {
        throw std::runtime_error("bus call timed out");
    }
    return future.get();
}

// Runs `request` once per iteration after a warm-up (first-use allocations of caches and queues
// do not count) and reports the allocations per iteration.
template <class Request>
void countAllocations(benchmark::State& state, const Request& request) {
    for (int i = 0; i < kWarmUp; ++i) {
        if (!request()) {
            state.SkipWithError("a request was not answered in time");
            return;
        }
    }
    std::uint64_t counted = 0;
    for (auto _ : state) {
        const auto before = allocations.load(std::memory_order_relaxed);
        if (!request()) {
            state.SkipWithError("a request was not answered in time");
            return;
        }
        counted += allocations.load(std::memory_order_relaxed) - before;
    }
    state.counters["allocations_per_request"] =
        static_cast<double>(counted) / static_cast<double>(state.iterations());
}

bool pumpUntil(const std::atomic<int>& answered, int wanted) {
    // The answers come on other threads, which do not wake the main thread.
    return MainThread::instance().runUntil([&] { return answered.load() >= wanted; },
                                           MainThread::Clock::now() + kWaitLimit,
                                           std::chrono::milliseconds(5));
}

void Read(benchmark::State& state) {
    countAllocations(state, [] {
        benchmark::DoNotOptimize(dashboard::readFrontEndMessage(kRequest));
        return true;
    });
}

void ServiceCall(benchmark::State& state) {
    orlix::host::start();
    {
        auto service = std::make_shared<dashboard::UiService>(kSession);
        service->init();
        const auto args = dashboard::readFrontEndMessage(kRequest).parsedPayload;
        std::atomic<int> answered{0};
        int wanted = 0;
        countAllocations(state, [&] {
            alm::IServiceConnector::serviceCallShared(
                service, "getAnalysisOptions", args,
                [&](alm::IServiceConnector::ServiceResponse&& response) {
                    benchmark::DoNotOptimize(response.result.data());
                    ++answered;
                },
                nullptr);
            return pumpUntil(answered, ++wanted);
        });
    }
    orlix::host::stop();
}

void RoundTrip(benchmark::State& state) {
    orlix::host::start();
    {
        auto service = std::make_shared<dashboard::UiService>(kSession);
        service->init();
        auto page = take(connector::message_service::createMessageService("BenchPage", {}));
        std::atomic<int> answered{0};
        auto replies = take(page->subscribe(dashboard::FrontEndMessageService::kResponseChannel,
                                            [&](const connector::message_service::JsonMessage&) {
                                                ++answered;
                                                MainThread::instance().wake();
                                            }));
        const connector::common::DataBuffer request(kRequest);
        int wanted = 0;
        countAllocations(state, [&] {
            (void)page->publish(dashboard::FrontEndMessageService::kEventChannel, request);
            return pumpUntil(answered, ++wanted);
        });
        replies->close();
    }
    orlix::host::stop();
}

BENCHMARK(Read)->Name("RequestAllocations/read");
BENCHMARK(ServiceCall)->Name("RequestAllocations/service_call")->UseRealTime();
BENCHMARK(RoundTrip)->Name("RequestAllocations/round_trip")->UseRealTime();

}  // namespace

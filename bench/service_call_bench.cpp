/*
 * Measures the round trip of an asynchronous call through alm::IServiceConnector and, apart from
 * that, the cost of creating an operation and cancelling it by id. The two call benchmarks share
 * asyncCall, which starts the host before the timed loop and stops it after; they differ only in a
 * flag on the service that picks the scheduling helper. Each iteration issues one call with a
 * fresh operation, then runs the main thread's loop until the callback has set its flag.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "alm/IServiceConnector.hpp"
#include "alm/OperationStatus.hpp"
#include "orlix/host/MainThread.hpp"
#include "orlix/host/Runtime.hpp"

namespace {

class EchoService : public alm::IServiceConnector {
  public:
    ustring getServiceConnectorID() const override { return u"EchoService"; }
    alm::JsonType serviceCallImpl(const std::string&, const alm::JsonType& args,
                                  std::shared_ptr<alm::OperationStatus>) override {
        return {{"result", args}};
    }
    void scheduleServiceCall(std::shared_ptr<IServiceConnector> self, const std::string& name,
                             const alm::JsonType& args, ServiceCallback callback,
                             std::shared_ptr<alm::OperationStatus> operation) override {
        if (onMain) {
            scheduleOnMainThread(std::move(self), name, args, std::move(callback),
                                 std::move(operation));
        } else {
            scheduleOnAnyThread(std::move(self), name, args, std::move(callback),
                                std::move(operation));
        }
    }
    bool onMain = false;
};

// One asynchronous call, start to callback, with an operation; the caller waits on the main
// thread as the host's main thread would.
void asyncCall(benchmark::State& state, bool onMain) {
    orlix::host::start();
    auto service = std::make_shared<EchoService>();
    service->onMain = onMain;
    const alm::JsonType args = {{"projectPath", "/projects/demo"}, {"artifactId", "m1"}};
    for (auto _ : state) {
        std::atomic<bool> done{false};
        auto operation = alm::createOperationForService(service, 0, true);
        alm::IServiceConnector::serviceCall(
            service, "echo", args,
            [&](alm::IServiceConnector::ServiceResponse&& r) {
                benchmark::DoNotOptimize(r.result.data());
                // The flag is set before the wake, so a check of the predicate that follows the
                // wake finds it true; waking first could let the loop look too early and wait
                // again.
                done = true;
                orlix::host::MainThread::instance().wake();
            },
            operation);
        orlix::host::MainThread::instance().runUntil(
            [&] { return done.load(); },
            orlix::host::MainThread::Clock::now() + std::chrono::seconds(10));
    }
    orlix::host::stop();
}

void BM_ServiceCallOnPool(benchmark::State& state) {
    asyncCall(state, false);
}
void BM_ServiceCallOnMainThread(benchmark::State& state) {
    asyncCall(state, true);
}
BENCHMARK(BM_ServiceCallOnPool);
BENCHMARK(BM_ServiceCallOnMainThread);

void BM_CancelOperation(benchmark::State& state) {
    auto manager = alm::OperationManager::get();
    for (auto _ : state) {
        // Creation is inside the timed loop, so the figure covers create and cancel together; no
        // service is attached.
        auto operation = alm::createOperationForService(nullptr, 0, true);
        benchmark::DoNotOptimize(manager->cancelOperation(operation->getMainId()));
    }
}
BENCHMARK(BM_CancelOperation);

}  // namespace

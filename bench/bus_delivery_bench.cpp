// A publication's way from its publisher to an io thread (as the WebSocket bridge's replies
// travel), two ways:
//   - "ViaDeliveryThread": the subscription runs on the bus's delivery thread, and its handler
//     posts to the io thread (the bridge's way before its subscriptions named an executor):
//     two hand-offs, publisher -> delivery thread -> io thread;
//   - "ViaExecutor": the subscription names the io thread as its executor: one hand-off.
// "Single": one publication, then wait for it to arrive (the latency of a lone reply). "Burst":
// 64 publications, then wait for all (a consumer that is awake takes what follows without being
// woken again). The publisher waits by spinning on a counter, so the figure holds no wake-up of
// its own.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "connector/common/DataBuffer.hpp"
#include "connector/message_service/MessageService.hpp"
#include "orlix/host/Runtime.hpp"

namespace {

namespace asio = boost::asio;
using connector::common::DataBuffer;
using connector::message_service::JsonMessage;

// An io_context on a thread of its own, as the bridge's.
class IoThread {
  public:
    IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~IoThread() {
        work_.reset();
        thread_.join();
    }
    asio::io_context& io() { return io_; }

  private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
};

class IoExecutor final : public connector::message_service::Executor {
  public:
    explicit IoExecutor(asio::io_context& io) : io_(io) {}
    bool post(Task task) override {
        asio::post(io_, std::move(task));
        return true;
    }

  private:
    asio::io_context& io_;
};

enum class Way { ViaDeliveryThread, ViaExecutor };

void publishAndWait(benchmark::State& state, Way way, int perRound) {
    orlix::host::start();
    {
        IoThread ioThread;
        std::atomic<long> arrived{0};
        auto publisher =
            connector::message_service::createMessageService("bench-publisher", {}).get();
        auto subscriber =
            connector::message_service::createMessageService("bench-subscriber", {}).get();
        const auto onIoThread = [&arrived](const JsonMessage&) {
            arrived.fetch_add(1, std::memory_order_release);
        };
        std::shared_ptr<connector::message_service::Subscription> subscription;
        if (way == Way::ViaExecutor) {
            subscription =
                subscriber
                    ->subscribe("/bench", onIoThread, std::make_shared<IoExecutor>(ioThread.io()))
                    .get();
        } else {
            subscription = subscriber
                               ->subscribe("/bench",
                                           [&](const JsonMessage& message) {
                                               asio::post(ioThread.io(),
                                                          [&, message] { onIoThread(message); });
                                           })
                               .get();
        }
        long expected = 0;
        for (auto _ : state) {
            for (int i = 0; i < perRound; ++i) {
                publisher->publish("/bench", DataBuffer(std::string_view(R"({"n":1})")));
            }
            expected += perRound;
            while (arrived.load(std::memory_order_acquire) < expected) {
            }
        }
        state.SetItemsProcessed(state.iterations() * perRound);
        subscription->close();
    }
    orlix::host::stop();
}

void BusDelivery_Single_ViaDeliveryThread(benchmark::State& state) {
    publishAndWait(state, Way::ViaDeliveryThread, 1);
}
void BusDelivery_Single_ViaExecutor(benchmark::State& state) {
    publishAndWait(state, Way::ViaExecutor, 1);
}
void BusDelivery_Burst_ViaDeliveryThread(benchmark::State& state) {
    publishAndWait(state, Way::ViaDeliveryThread, 64);
}
void BusDelivery_Burst_ViaExecutor(benchmark::State& state) {
    publishAndWait(state, Way::ViaExecutor, 64);
}

BENCHMARK(BusDelivery_Single_ViaDeliveryThread)->UseRealTime();
BENCHMARK(BusDelivery_Single_ViaExecutor)->UseRealTime();
BENCHMARK(BusDelivery_Burst_ViaDeliveryThread)->UseRealTime();
BENCHMARK(BusDelivery_Burst_ViaExecutor)->UseRealTime();

}  // namespace

// Front-end round trips through the channel, against a floor that does the same JSON work and
// the same thread hand-offs without the module.
//
// Module path: a front-end bus client publishes a request text for the session's UiService;
// the reply text (REST) or the "operationResult" event text (operation) comes back to a bus
// client of the front end. The calls are the UiService's own "getAnalysisOptions", which runs
// on the main thread. Hand-offs, counted from the publishing front-end thread:
//   1. publisher -> bus delivery thread (reads the request, dispatches, schedules the call);
//   2. delivery thread -> main thread (runs the call, completes the reply promise or sends the
//      operation's event, publishes);
//   3. main thread -> bus delivery thread (calls the front end's subscription);
//   4. delivery thread -> the waiting front-end thread.
// An operation also publishes its immediate "operationId" reply from the delivery thread
// (a hand-off of the delivery thread to itself, through the bus queue), which the floor does too.
//
// Floor path: the same request texts, through a bare bus (one delivery thread, a mutex and a
// condition variable, fan-out to every other client as on the host's bus) and the host's main
// thread queue: the delivery thread parses the request and its payload with nlohmann/json, the
// main thread serialises the reply (or event) text, and the bare bus delivers it. Same four
// hand-offs, same fan-out, same front-end client code.
//
// The main thread is the benchmark's own thread: it is designated by orlix::host::start() and
// pumped with MainThread::runUntil while the front-end threads run their requests.
//
// Run with repetitions interleaved at random, e.g.
//   dashboard_ui_bench --benchmark_filter=RoundTrip --benchmark_enable_random_interleaving=true
// (bench/round_trip_report.sh does that and prints the module/floor ratios).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UiService.hpp"
#include "alm/JsonType.hpp"
#include "connector/common/DataBuffer.hpp"
#include "connector/message_service/MessageService.hpp"
#include "orlix/host/MainThread.hpp"
#include "orlix/host/Runtime.hpp"

namespace {

using alm::JsonType;
using Clock = std::chrono::steady_clock;
using orlix::host::MainThread;

constexpr const char* kRequestChannel = "/DashboardUiService/FrontEndEvent";
constexpr const char* kResponseChannel = "/DashboardUiService/FrontEndResponse";
constexpr const char* kSession = "bench-session";
constexpr int kRequestsPerClient = 32;  // per client and iteration
constexpr auto kWaitLimit = std::chrono::seconds(10);

using Handler = std::function<void(const std::string& text)>;

// One client's view of a bus: publish texts, receive the texts of other clients.
class Endpoint {
  public:
    virtual ~Endpoint() = default;
    virtual void subscribe(const std::string& channel, Handler handler) = 0;
    virtual void publish(const std::string& channel, std::string text) = 0;
};

// ---- the host's bus ----

template <class T>
T take(foundation::spf::Future<T> future) {
    if (!future.waitFor(kWaitLimit)) {
        throw std::runtime_error("bus call timed out");
    }
    return future.get();
}

class HostEndpoint final : public Endpoint {
  public:
    explicit HostEndpoint(const std::string& name)
        : client_(take(connector::message_service::createMessageService(name, {}))) {}
    ~HostEndpoint() override {
        for (auto& subscription : subscriptions_) {
            subscription->close();
        }
    }
    void subscribe(const std::string& channel, Handler handler) override {
        subscriptions_.push_back(take(client_->subscribe(
            channel,
            [handler = std::move(handler)](const connector::message_service::JsonMessage& m) {
                handler(m.text());
            })));
    }
    void publish(const std::string& channel, std::string text) override {
        // Not awaited, as the module does not await its own publications.
        (void)client_->publish(channel, connector::common::DataBuffer(text));
    }

  private:
    std::shared_ptr<connector::message_service::MessageService> client_;
    std::vector<std::shared_ptr<connector::message_service::Subscription>> subscriptions_;
};

// ---- the floor's bare bus ----

class BareBus {
  public:
    BareBus() : thread_([this] { run(); }) {}
    ~BareBus() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    // Subscriptions are made before any publication, so delivery reads them without a lock.
    void subscribe(int client, const std::string& channel, Handler handler) {
        subscriptions_.push_back({client, channel, std::move(handler)});
    }
    void publish(int client, const std::string& channel, std::string text) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({client, channel, std::move(text)});
        }
        changed_.notify_one();
    }

  private:
    struct Subscription {
        int client;
        std::string channel;
        Handler handler;
    };
    struct Publication {
        int client;
        std::string channel;
        std::string text;
    };
    void run() {
        for (;;) {
            Publication publication;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) {
                    return;
                }
                publication = std::move(queue_.front());
                queue_.pop_front();
            }
            for (const auto& subscription : subscriptions_) {
                if (subscription.client != publication.client &&
                    subscription.channel == publication.channel) {
                    subscription.handler(publication.text);
                }
            }
        }
    }

    std::vector<Subscription> subscriptions_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Publication> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

class BareEndpoint final : public Endpoint {
  public:
    BareEndpoint(BareBus& bus, int client) : bus_(bus), client_(client) {}
    void subscribe(const std::string& channel, Handler handler) override {
        bus_.subscribe(client_, channel, std::move(handler));
    }
    void publish(const std::string& channel, std::string text) override {
        bus_.publish(client_, channel, std::move(text));
    }

  private:
    BareBus& bus_;
    int client_;
};

// The module's work on the floor: parse on the delivery thread, serialise on the main thread.
class FloorServer {
  public:
    explicit FloorServer(std::unique_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {
        endpoint_->subscribe(kRequestChannel, [this](const std::string& text) { onRequest(text); });
    }

  private:
    void onRequest(const std::string& text) {
        const auto request = JsonType::parse(text);
        const auto messageId = request.at("messageId").get<std::uint64_t>();
        const bool rest = request.at("REST").get<bool>();
        const auto payload = JsonType::parse(request.at("servicePayload").dump());
        benchmark::DoNotOptimize(payload.size());
        static const std::string kOperationId = "6f1c2b9e-3d4a-4e5f-8a7b-1c2d3e4f5a6b";
        if (!rest) {
            const JsonType reply = {{"error", ""},
                                    {"messageId", messageId},
                                    {"payload", JsonType({{"operationId", kOperationId}}).dump()}};
            endpoint_->publish(kResponseChannel, reply.dump());
        }
        MainThread::instance().post([this, messageId, rest] {
            const JsonType options = {{"AnalyzeLibraries", true},
                                      {"ModelReferencesSimulationMode", "All"}};
            const std::string result = JsonType({{"result", options}}).dump();
            if (rest) {
                const JsonType reply = {
                    {"error", ""}, {"messageId", messageId}, {"payload", result}};
                endpoint_->publish(kResponseChannel, reply.dump());
            } else {
                const JsonType event = {{"eventName", "operationResult"},
                                        {"eventPayload",
                                         {{"messageId", messageId},
                                          {"operationId", kOperationId},
                                          {"payload", result},
                                          {"projectPath", ""}}}};
                endpoint_->publish(kRequestChannel, event.dump());
            }
        });
    }

    std::unique_ptr<Endpoint> endpoint_;
};

// ---- the front end ----

// The "messageId" that follows `key` in a text, 0 when there is none. A cheap scan, so that the
// front end's own reading stays out of the comparison (both paths use it).
std::uint64_t messageIdAfter(const std::string& text, const char* key) {
    const auto at = text.find(key);
    if (at == std::string::npos) {
        return 0;
    }
    const auto idAt = text.find("\"messageId\":", at);
    if (idAt == std::string::npos) {
        return 0;
    }
    return std::strtoull(text.c_str() + idAt + 12, nullptr, 10);
}

class FrontEndClient {
  public:
    FrontEndClient(std::unique_ptr<Endpoint> endpoint, int index, bool rest)
        : endpoint_(std::move(endpoint))
        , rest_(rest)
        , nextId_((static_cast<std::uint64_t>(index) + 1) << 40) {
        if (rest) {
            // A reply text starts with "error", so the id follows at once.
            endpoint_->subscribe(kResponseChannel, [this](const std::string& text) {
                arrived(messageIdAfter(text, "\"error\""));
            });
        } else {
            endpoint_->subscribe(kRequestChannel, [this](const std::string& text) {
                arrived(messageIdAfter(text, "\"operationResult\""));
            });
        }
        latencies_.reserve(1 << 16);
    }

    // One request, waited for; false when its answer did not come in time.
    bool roundTrip() {
        const std::uint64_t id = ++nextId_;
        const JsonType request = {
            {"messageId", id},
            {"session", kSession},
            {"serviceClass", "UiService"},
            {"REST", rest_},
            {"serviceCall", "getAnalysisOptions"},
            {"servicePayload",
             {{"projectPath", "/projects/demo"}, {"artifactId", "model"}, {"artifactClass", "m"}}}};
        const auto start = Clock::now();
        {
            std::lock_guard lock(mutex_);
            awaited_ = id;
        }
        endpoint_->publish(kRequestChannel, request.dump());
        std::unique_lock lock(mutex_);
        if (!answered_.wait_until(lock, start + kWaitLimit, [&] { return seen_ == id; })) {
            return false;
        }
        latencies_.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        return true;
    }

    const std::vector<double>& latencies() const { return latencies_; }

  private:
    void arrived(std::uint64_t id) {
        if (id == 0) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (id != awaited_) {
                return;  // another front end's answer
            }
            seen_ = id;
        }
        answered_.notify_one();
    }

    std::unique_ptr<Endpoint> endpoint_;
    const bool rest_;
    std::uint64_t nextId_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::uint64_t awaited_ = 0;
    std::uint64_t seen_ = 0;
    std::vector<double> latencies_;
};

// Front-end threads that each run kRequestsPerClient round trips per round; the main thread
// (the caller) starts a round and pumps main-thread work until all have finished.
class Driver {
  public:
    explicit Driver(std::vector<std::unique_ptr<FrontEndClient>> clients)
        : clients_(std::move(clients)) {
        for (auto& client : clients_) {
            threads_.emplace_back([this, c = client.get()] { run(*c); });
        }
    }
    ~Driver() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        start_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // One round; false when it did not finish in time or a request went unanswered.
    bool round() {
        {
            std::lock_guard lock(mutex_);
            finished_ = 0;
            ++round_;
        }
        start_.notify_all();
        auto& mainThread = MainThread::instance();
        // The clients finish on their own threads, which do not wake the main thread.
        mainThread.runUntil([&] { return finished_.load() == static_cast<int>(clients_.size()); },
                            Clock::now() + kWaitLimit, std::chrono::milliseconds(5));
        return finished_.load() == static_cast<int>(clients_.size()) && !failed_.load();
    }

    std::vector<double> latencies() const {
        std::vector<double> all;
        for (const auto& client : clients_) {
            all.insert(all.end(), client->latencies().begin(), client->latencies().end());
        }
        return all;
    }

  private:
    void run(FrontEndClient& client) {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                start_.wait(lock, [&] { return quit_ || round_ != seen; });
                if (quit_) {
                    return;
                }
                seen = round_;
            }
            for (int i = 0; i < kRequestsPerClient; ++i) {
                if (!client.roundTrip()) {
                    failed_ = true;
                    break;
                }
            }
            ++finished_;
            MainThread::instance().wake();
        }
    }

    std::vector<std::unique_ptr<FrontEndClient>> clients_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::uint64_t round_ = 0;
    bool quit_ = false;
    std::atomic<int> finished_{0};
    std::atomic<bool> failed_{false};
};

double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return values[at];
}

void runRounds(benchmark::State& state, Driver& driver, int clients) {
    for (auto _ : state) {
        if (!driver.round()) {
            state.SkipWithError("a request was not answered in time");
            break;
        }
    }
    auto latencies = driver.latencies();
    const double requests = static_cast<double>(state.iterations()) * clients * kRequestsPerClient;
    state.SetItemsProcessed(static_cast<std::int64_t>(requests));
    state.counters["req_per_s"] = benchmark::Counter(requests, benchmark::Counter::kIsRate);
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
}

void moduleRoundTrip(benchmark::State& state, bool rest, int clients) {
    orlix::host::start();
    {
        auto service = std::make_shared<dashboard::UiService>(kSession);
        service->init();
        {
            std::vector<std::unique_ptr<FrontEndClient>> frontEnds;
            for (int i = 0; i < clients; ++i) {
                frontEnds.push_back(std::make_unique<FrontEndClient>(
                    std::make_unique<HostEndpoint>("BenchFrontEnd"), i, rest));
            }
            Driver driver(std::move(frontEnds));
            runRounds(state, driver, clients);
        }
        service.reset();
    }
    orlix::host::stop();
}

void floorRoundTrip(benchmark::State& state, bool rest, int clients) {
    orlix::host::start();  // for the main-thread queue only
    {
        BareBus bus;
        FloorServer server(std::make_unique<BareEndpoint>(bus, 0));
        std::vector<std::unique_ptr<FrontEndClient>> frontEnds;
        for (int i = 0; i < clients; ++i) {
            frontEnds.push_back(std::make_unique<FrontEndClient>(
                std::make_unique<BareEndpoint>(bus, i + 1), i, rest));
        }
        Driver driver(std::move(frontEnds));
        runRounds(state, driver, clients);
    }
    orlix::host::stop();
}

const bool registered = [] {
    for (const bool rest : {true, false}) {
        for (const int clients : {1, 8}) {
            const std::string suffix =
                std::string(rest ? "REST" : "operation") + "/clients:" + std::to_string(clients);
            for (const bool module : {true, false}) {
                benchmark::RegisterBenchmark(
                    ("RoundTrip/" + std::string(module ? "module/" : "floor/") + suffix).c_str(),
                    [module, rest, clients](benchmark::State& state) {
                        if (module) {
                            moduleRoundTrip(state, rest, clients);
                        } else {
                            floorRoundTrip(state, rest, clients);
                        }
                    })
                    ->Repetitions(5)
                    ->ReportAggregatesOnly(false)
                    ->UseRealTime()
                    ->MinTime(0.3)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    return true;
}();

}  // namespace

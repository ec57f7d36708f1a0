#include "OperationsStop.hpp"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "alm/OperationStatus.hpp"
#include "bridge/BayeuxServer.hpp"
#include "connector/message_service/MessageService.hpp"
#include "orlix/host/MainThread.hpp"

namespace orlix::program {

namespace {

namespace bus = connector::message_service;

// Counts the "operationResult" events published on the front-end event channel from now on.
class OutcomeCounter {
  public:
    OutcomeCounter()
        : client_(bus::createMessageService("orlix.stop", {}).get())
        , subscription_(client_
                            ->subscribe(orlix::bridge::BayeuxServer::kPublishChannel,
                                        [count = count_](const bus::JsonMessage& message) {
                                            if (isOutcome(message.text())) {
                                                ++*count;
                                            }
                                        })
                            .get()) {}
    ~OutcomeCounter() { subscription_->close(); }
    OutcomeCounter(const OutcomeCounter&) = delete;
    OutcomeCounter& operator=(const OutcomeCounter&) = delete;

    std::size_t count() const { return count_->load(); }

    // Waits until the bus has called every subscriber of what was published before (it
    // delivers one publication after another, each to all its subscribers): a publication of
    // our own, on a channel of our own, is delivered after them.
    void waitForEarlierDeliveries(std::chrono::steady_clock::time_point deadline) {
        client_->publish("/orlix/stop").waitFor(deadline - std::chrono::steady_clock::now());
    }

  private:
    static bool isOutcome(const std::string& text) {
        const auto event = nlohmann::json::parse(text, nullptr, false);
        return event.is_object() && event.value("eventName", "") == "operationResult";
    }

    std::shared_ptr<std::atomic<std::size_t>> count_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<bus::MessageService> client_;
    std::shared_ptr<bus::Subscription> subscription_;
};

}  // namespace

void endOperationsForStop(orlix::host::MainThread& mainThread, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    OutcomeCounter outcomes;
    const auto operations = alm::OperationManager::get();
    const std::size_t stopped = operations->cancelAllForStop();
    if (stopped == 0) {
        return;
    }
    // A call is finished before its callback publishes the outcome, so an idle manager alone
    // does not mean that the outcomes are out.
    while (std::chrono::steady_clock::now() < deadline &&
           !(operations->waitUntilIdle(std::chrono::milliseconds(10)) &&
             outcomes.count() >= stopped)) {
        mainThread.runPending();
    }
    // Ours is one subscriber of an outcome; the bridge, another, may come after it.
    outcomes.waitForEarlierDeliveries(deadline);
}

}  // namespace orlix::program

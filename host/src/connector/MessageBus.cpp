// The in-process message bus behind connector::message_service, and its start/stop hooks.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BusLifecycle.hpp"
#include "connector/message_service/MessageService.hpp"
#include "runtime/HostLog.hpp"
#include "runtime/Subsystems.hpp"

namespace connector::message_service {

namespace {

using foundation::spf::Future;
using foundation::spf::Promise;

constexpr const char* kLogDomain = "connector::message_service";

// One publication on its way to its subscribers: the message they all read, and the promise
// that publish() handed out. Every target (the delivery thread's queue, the task posted to each
// executor subscription's executor) holds a reference until it has called its handler or
// dropped the message, so the promise completes when the last of them lets go.
struct Delivery {
    Delivery(JsonMessage message, Promise<void> delivered)
        : message(std::move(message)), delivered(std::move(delivered)) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() { delivered.setValue(); }  // a no-op when it was refused

    const JsonMessage message;
    Promise<void> delivered;
};
using DeliveryRef = std::shared_ptr<Delivery>;

// One subscription as the bus sees it. Its mutex guards `open`, `running` and `runningOn`, the
// trio that lets close() wait for a handler call in progress on another thread.
struct SubscriptionState {
    SubscriptionState(std::uint64_t clientId, std::string channel, MessageService::Handler handler,
                      std::shared_ptr<Executor> executor)
        : clientId(clientId)
        , channel(std::move(channel))
        , handler(std::move(handler))
        , executor(std::move(executor)) {}

    const std::uint64_t clientId;
    const std::string channel;
    const MessageService::Handler handler;
    const std::shared_ptr<Executor> executor;  // null: the bus's delivery thread

    std::mutex mutex;
    std::condition_variable idle;
    bool open = true;
    bool running = false;
    std::thread::id runningOn;
};

// What was published and its text, in one allocation that every subscriber shares.
struct Payload {
    explicit Payload(common::DataBuffer bytes) : bytes(std::move(bytes)) {}
    const common::DataBuffer bytes;
    const detail::SharedText text;
};

struct Queued {
    std::uint64_t publisherId = 0;
    DeliveryRef delivery;
};

// The subscriptions of one channel. Replaced, never changed, so that a publication takes its
// targets with one reference count and no copy.
using SubscriptionList = std::vector<std::shared_ptr<SubscriptionState>>;

class Bus {
  public:
    static Bus& instance() {
        static Bus bus;
        return bus;
    }

    ~Bus() { stop(); }

    void start() {
        std::vector<std::function<void()>> startTasks;
        {
            std::lock_guard lock(mutex_);
            if (accepting_ || thread_.joinable()) {
                return;
            }
            accepting_ = true;
            thread_ = std::thread([this] { deliverLoop(); });
            startTasks.swap(startTasks_);
        }
        for (auto& task : startTasks) {
            task();
        }
    }

    void stop() {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            accepting_ = false;
            thread.swap(thread_);
        }
        changed_.notify_all();
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                // Stopped from a handler: the loop ends once this handler returns.
                orlix::host::detail::logHostError(kLogDomain,
                                                  "bus stopped from its own delivery thread");
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

    void whenRunning(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (!accepting_) {
                startTasks_.push_back(std::move(task));
                return;
            }
        }
        task();
    }

    std::uint64_t newClientId() { return nextClientId_.fetch_add(1) + 1; }

    bool add(const std::shared_ptr<SubscriptionState>& subscription) {
        std::lock_guard lock(mutex_);
        if (!accepting_) {
            return false;
        }
        auto& list = subscriptions_[subscription->channel];
        auto next =
            list ? std::make_shared<SubscriptionList>(*list) : std::make_shared<SubscriptionList>();
        next->push_back(subscription);
        list = std::move(next);
        return true;
    }

    void remove(const SubscriptionState* subscription) {
        std::lock_guard lock(mutex_);
        auto found = subscriptions_.find(subscription->channel);
        if (found == subscriptions_.end()) {
            return;
        }
        auto next = std::make_shared<SubscriptionList>(*found->second);
        std::erase_if(*next, [&](const auto& entry) { return entry.get() == subscription; });
        if (next->empty()) {
            subscriptions_.erase(found);
        } else {
            found->second = std::move(next);
        }
    }

    // Hands the publication to its executor subscriptions at once, on this thread, and queues
    // it for the delivery thread when any other subscriber (or none at all) is on the channel.
    // Both under the bus's lock, so that every subscriber sees concurrent publications in one
    // order.
    Future<void> publish(std::uint64_t publisherId, JsonMessage message) {
        Promise<void> promise;
        auto future = promise.getFuture();
        auto delivery = std::make_shared<Delivery>(std::move(message), std::move(promise));
        std::size_t refused = 0;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (!accepting_) {
                delivery->delivered.setException(
                    std::runtime_error("Message bus is not running: publication on \"" +
                                       delivery->message.channel() + "\" refused."));
                return future;
            }
            bool forDeliveryThread = true;
            const auto found = subscriptions_.find(delivery->message.channel());
            if (found != subscriptions_.end()) {
                forDeliveryThread = postToExecutors(*found->second, publisherId, delivery, refused);
            }
            if (forDeliveryThread) {
                queue_.push_back({publisherId, delivery});
                wake = deliverySleeping_;
            }
        }
        if (refused > 0) {
            orlix::host::detail::logHostError(kLogDomain, "an executor refused a message on \"" +
                                                              delivery->message.channel() + "\"");
        }
        delivery.reset();
        if (wake) {
            // After unlocking, so that the delivery thread does not wake into a held mutex; and
            // only when it sleeps: awake, it takes everything queued before it sleeps again.
            changed_.notify_one();
        }
        return future;
    }

    // Marks a subscription closed (what its executor still holds for it is dropped when it
    // runs); waits for a handler call in progress unless that call is on this very thread
    // (further up this stack).
    void close(const std::shared_ptr<SubscriptionState>& subscription) {
        {
            std::lock_guard lock(subscription->mutex);
            subscription->open = false;
        }
        remove(subscription.get());
        std::unique_lock lock(subscription->mutex);
        subscription->idle.wait(lock, [&] {
            return !subscription->running || subscription->runningOn == std::this_thread::get_id();
        });
    }

  private:
    Bus() = default;

    // Posts the call of `delivery` to the executor of every executor subscription in `targets`
    // but the publisher's own, counting the posts refused. Returns whether a subscriber of the
    // delivery thread's is among the targets, or no subscriber at all. Call with the bus's lock
    // held: each executor's serial order is then the bus's.
    static bool postToExecutors(const SubscriptionList& targets, std::uint64_t publisherId,
                                const DeliveryRef& delivery, std::size_t& refused) {
        bool forDeliveryThread = targets.empty();
        for (const auto& subscription : targets) {
            if (subscription->clientId == publisherId) {
                continue;
            }
            if (!subscription->executor) {
                forDeliveryThread = true;
                continue;
            }
            // The task holds the message until it has run, or is destroyed unrun.
            if (!subscription->executor->post(
                    [subscription, delivery] { deliver(*subscription, delivery->message); })) {
                ++refused;
            }
        }
        return forDeliveryThread;
    }

    void deliverLoop() {
        std::vector<Queued> batch;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                while (queue_.empty() && accepting_) {
                    deliverySleeping_ = true;
                    changed_.wait(lock);
                    deliverySleeping_ = false;
                }
                if (queue_.empty()) {
                    break;  // stopped and drained
                }
                batch.swap(queue_);
            }
            for (auto& queued : batch) {
                deliverToThreadSubscribers(queued);
                queued.delivery.reset();
            }
            batch.clear();
        }
    }

    // Calls every delivery-thread subscription on the publication's channel but the
    // publisher's own, as the channel's subscribers stand now.
    void deliverToThreadSubscribers(const Queued& queued) {
        std::shared_ptr<const SubscriptionList> targets;
        {
            std::lock_guard lock(mutex_);
            const auto found = subscriptions_.find(queued.delivery->message.channel());
            if (found == subscriptions_.end()) {
                return;
            }
            targets = found->second;
        }
        for (const auto& subscription : *targets) {
            if (subscription->clientId != queued.publisherId && !subscription->executor) {
                deliver(*subscription, queued.delivery->message);
            }
        }
    }

    static void deliver(SubscriptionState& subscription, const JsonMessage& message) {
        {
            std::lock_guard lock(subscription.mutex);
            if (!subscription.open) {
                return;
            }
            subscription.running = true;
            subscription.runningOn = std::this_thread::get_id();
        }
        try {
            subscription.handler(message);
        } catch (const std::exception& error) {
            orlix::host::detail::logHostError(
                kLogDomain,
                "handler on channel \"" + message.channel() + "\" threw: " + error.what());
        } catch (...) {
            orlix::host::detail::logHostError(
                kLogDomain,
                "handler on channel \"" + message.channel() + "\" threw a non-standard exception");
        }
        {
            std::lock_guard lock(subscription.mutex);
            subscription.running = false;
            subscription.runningOn = std::thread::id();
        }
        subscription.idle.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool accepting_ = false;
    bool deliverySleeping_ = false;
    std::thread thread_;
    std::vector<Queued> queue_;
    std::unordered_map<std::string, std::shared_ptr<const SubscriptionList>> subscriptions_;
    std::vector<std::function<void()>> startTasks_;
    std::atomic<std::uint64_t> nextClientId_{0};
};

class SubscriptionHandle final : public Subscription {
  public:
    explicit SubscriptionHandle(std::shared_ptr<SubscriptionState> state)
        : state_(std::move(state)) {}
    ~SubscriptionHandle() override { close(); }

    const std::string& channel() const noexcept override { return state_->channel; }

    bool isOpen() const override {
        std::lock_guard lock(state_->mutex);
        return state_->open;
    }

    void close() override { Bus::instance().close(state_); }

  private:
    std::shared_ptr<SubscriptionState> state_;
};

class Client final : public MessageService {
  public:
    explicit Client(std::string name)
        : id_(Bus::instance().newClientId()), name_(std::move(name)) {}

    ~Client() override {
        std::vector<std::weak_ptr<SubscriptionState>> subscriptions;
        {
            std::lock_guard lock(mutex_);
            subscriptions.swap(subscriptions_);
        }
        for (const auto& weak : subscriptions) {
            if (auto subscription = weak.lock()) {
                Bus::instance().close(subscription);
            }
        }
    }

    const std::string& name() const noexcept override { return name_; }

    Future<std::shared_ptr<Subscription>> subscribe(const std::string& channel, Handler handler,
                                                    std::shared_ptr<Executor> executor) override {
        using Result = std::shared_ptr<Subscription>;
        if (!handler) {
            return foundation::spf::makeErrorFuture<Result>(
                std::invalid_argument("subscribe: empty handler for channel \"" + channel + "\""));
        }
        auto state = std::make_shared<SubscriptionState>(id_, channel, std::move(handler),
                                                         std::move(executor));
        if (!Bus::instance().add(state)) {
            return foundation::spf::makeErrorFuture<Result>(std::runtime_error(
                "Message bus is not running: subscription to \"" + channel + "\" refused."));
        }
        {
            std::lock_guard lock(mutex_);
            std::erase_if(subscriptions_, [](const auto& weak) { return weak.expired(); });
            subscriptions_.push_back(state);
        }
        return foundation::spf::makeReadyFuture(
            Result(std::make_shared<SubscriptionHandle>(std::move(state))));
    }

    Future<void> publish(const std::string& channel, common::DataBuffer data) override {
        return publishData(channel, std::make_shared<const Payload>(std::move(data)));
    }

    Future<void> publish(const std::string& channel) override {
        return publishData(channel, nullptr);
    }

  private:
    Future<void> publishData(const std::string& channel, std::shared_ptr<const Payload> data) {
        auto message = JsonMessage::sharing(
            channel, name_,
            data ? std::shared_ptr<const common::DataBuffer>(data, &data->bytes) : nullptr,
            data ? std::shared_ptr<const detail::SharedText>(data, &data->text) : nullptr);
        return Bus::instance().publish(id_, std::move(message));
    }

    const std::uint64_t id_;
    const std::string name_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<SubscriptionState>> subscriptions_;
};

}  // namespace

Future<std::shared_ptr<MessageService>> createMessageService(const std::string& name,
                                                             const OptionsMap& /*options*/) {
    using Result = std::shared_ptr<MessageService>;
    auto promise = std::make_shared<Promise<Result>>();
    auto future = promise->getFuture();
    Bus::instance().whenRunning(
        [promise, name] { promise->setValue(std::make_shared<Client>(name)); });
    return future;
}

}  // namespace connector::message_service

namespace connector::detail {

void whenBusRunning(std::function<void()> task) {
    message_service::Bus::instance().whenRunning(std::move(task));
}

}  // namespace connector::detail

namespace orlix::host::detail {

void startMessageBus() {
    connector::message_service::Bus::instance().start();
}

void stopMessageBus() {
    connector::message_service::Bus::instance().stop();
}

}  // namespace orlix::host::detail

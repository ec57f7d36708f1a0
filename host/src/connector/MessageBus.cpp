// The in-process message bus behind connector::message_service, and its start/stop hooks.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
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

// One subscription as the bus sees it. Its mutex guards `open` and `running`, the pair that
// lets close() wait for a handler call in progress.
struct SubscriptionState {
    SubscriptionState(std::uint64_t clientId, std::string channel, MessageService::Handler handler)
        : clientId(clientId), channel(std::move(channel)), handler(std::move(handler)) {}

    const std::uint64_t clientId;
    const std::string channel;
    const MessageService::Handler handler;

    std::mutex mutex;
    std::condition_variable idle;
    bool open = true;
    bool running = false;
};

// What was published and its text, in one allocation that every subscriber shares.
struct Payload {
    explicit Payload(common::DataBuffer bytes) : bytes(std::move(bytes)) {}
    const common::DataBuffer bytes;
    const detail::SharedText text;
};

struct Publication {
    std::string channel;
    std::uint64_t publisherId = 0;
    std::string publisherName;
    std::shared_ptr<const Payload> data;  // null for a publication without data
    Promise<void> delivered;
};

// The subscriptions of one channel. Replaced, never changed, so that the delivery thread takes
// a publication's targets with one reference count and no copy.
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

    bool isDeliveryThread() const { return deliveryThread_.load() == std::this_thread::get_id(); }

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

    Future<void> publish(Publication publication) {
        auto future = publication.delivered.getFuture();
        bool queued = false;
        {
            std::lock_guard lock(mutex_);
            if (accepting_) {
                queue_.push_back(std::move(publication));
                queued = true;
            }
        }
        if (queued) {
            // After unlocking, so that the delivery thread does not wake into a held mutex.
            changed_.notify_all();
            return future;
        }
        publication.delivered.setException(std::runtime_error(
            "Message bus is not running: publication on \"" + publication.channel + "\" refused."));
        return future;
    }

    // Marks a subscription closed; waits for a handler call in progress unless called on the
    // delivery thread (where that call is further up this very stack).
    void close(const std::shared_ptr<SubscriptionState>& subscription) {
        {
            std::lock_guard lock(subscription->mutex);
            subscription->open = false;
        }
        remove(subscription.get());
        if (!isDeliveryThread()) {
            std::unique_lock lock(subscription->mutex);
            subscription->idle.wait(lock, [&] { return !subscription->running; });
        }
    }

  private:
    Bus() = default;

    void deliverLoop() {
        deliveryThread_.store(std::this_thread::get_id());
        for (;;) {
            std::optional<Publication> publication;
            std::shared_ptr<const SubscriptionList> targets;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !queue_.empty() || !accepting_; });
                if (queue_.empty()) {
                    break;  // stopped and drained
                }
                publication.emplace(std::move(queue_.front()));
                queue_.pop_front();
                auto found = subscriptions_.find(publication->channel);
                if (found != subscriptions_.end()) {
                    targets = found->second;
                }
            }
            if (targets) {
                deliverAll(*targets, *publication);
            }
            publication->delivered.setValue();
        }
        deliveryThread_.store(std::thread::id());
    }

    // Calls every subscription of `targets` but the publisher's own; consumes the publication's
    // channel and sender names.
    static void deliverAll(const SubscriptionList& targets, Publication& publication) {
        const auto& payload = publication.data;
        const auto message = JsonMessage::sharing(
            std::move(publication.channel), std::move(publication.publisherName),
            payload ? std::shared_ptr<const common::DataBuffer>(payload, &payload->bytes) : nullptr,
            payload ? std::shared_ptr<const detail::SharedText>(payload, &payload->text) : nullptr);
        for (const auto& subscription : targets) {
            if (subscription->clientId != publication.publisherId) {
                deliver(*subscription, message);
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
        }
        subscription.idle.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool accepting_ = false;
    std::thread thread_;
    std::atomic<std::thread::id> deliveryThread_{};
    std::deque<Publication> queue_;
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

    Future<std::shared_ptr<Subscription>> subscribe(const std::string& channel,
                                                    Handler handler) override {
        using Result = std::shared_ptr<Subscription>;
        if (!handler) {
            return foundation::spf::makeErrorFuture<Result>(
                std::invalid_argument("subscribe: empty handler for channel \"" + channel + "\""));
        }
        auto state = std::make_shared<SubscriptionState>(id_, channel, std::move(handler));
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
        Publication publication;
        publication.channel = channel;
        publication.publisherId = id_;
        publication.publisherName = name_;
        publication.data = std::move(data);
        return Bus::instance().publish(std::move(publication));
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

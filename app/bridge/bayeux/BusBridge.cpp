#include "bridge/bayeux/BusBridge.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "bridge/BridgeLog.hpp"
#include "bridge/bayeux/JsonText.hpp"
#include "bridge/bayeux/PageSession.hpp"
#include "bridge/bayeux/TimeSync.hpp"
#include "bridge/transport/IoThread.hpp"

namespace orlix::bridge {

namespace asio = boost::asio;
using connector::message_service::JsonMessage;
using connector::message_service::Subscription;

namespace {

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what()[0] != '\0' ? e.what() : "unknown error";
    } catch (...) {
        return "unknown error";
    }
}

// Posts `task` to the io_context if it still exists; it is dropped otherwise (the server
// has gone, and so has whoever the task was for).
template <class Task>
void postIfAlive(const std::weak_ptr<asio::io_context>& io, Task&& task) {
    if (auto context = io.lock()) {
        asio::post(*context, std::forward<Task>(task));
    }
}

// The bus hands the bridge's publications straight to the io thread: one wake-up from the
// publisher to the page's socket, none while the io thread is awake (the io_context interrupts
// its poll at most once a round). Each publication is a handler of its own in the io_context's
// order, so whatever is posted after it (the server's stop) runs after it.
class IoExecutor final : public connector::message_service::Executor {
  public:
    explicit IoExecutor(std::weak_ptr<asio::io_context> io) : io_(std::move(io)) {}

    bool post(Task task) override {
        const auto context = io_.lock();
        if (!context || context->stopped()) {
            return false;
        }
        asio::post(*context, std::move(task));
        return true;
    }

  private:
    const std::weak_ptr<asio::io_context> io_;
};

}  // namespace

BusBridge::BusBridge(const std::shared_ptr<asio::io_context>& io,
                     std::shared_ptr<connector::message_service::MessageService> bus,
                     std::shared_ptr<PublicationRouter> router)
    : io_(io)
    , executor_(std::make_shared<IoExecutor>(io))
    , bus_(std::move(bus))
    , router_(std::move(router)) {}

void BusBridge::expectIoThread() const {
    if (const auto io = io_.lock()) {
        assertOnIoThread(*io);
    }
}

BusBridge::~BusBridge() {
    close();
}

std::string BusBridge::messageStart(const std::string& channel) {
    return R"({"channel":)" +
           nlohmann::json(channel).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           R"(,"data":)";
}

std::string BusBridge::makeMessage(const std::string& channel,
                                   const std::shared_ptr<const connector::common::DataBuffer>& data,
                                   std::int64_t publishedMs) {
    return messageAfter(messageStart(channel), data, publishedMs);
}

std::string BusBridge::messageAfter(
    std::string_view start, const std::shared_ptr<const connector::common::DataBuffer>& data,
    std::int64_t publishedMs, std::uint64_t question) {
    constexpr std::string_view kExtStart = R"(,"ext":{"published":)";
    constexpr std::string_view kQuestion = R"(,"question":)";
    constexpr std::size_t kExtBytes = kExtStart.size() + 20 + kQuestion.size() + 20 + 2;
    const std::string_view bytes =
        data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
             : std::string_view();
    std::string message;
    message.reserve(start.size() + bytes.size() + kExtBytes);
    message += start;
    if (bytes.empty()) {
        message += "null";
    } else if (json::check(bytes) == json::Verdict::Ok) {
        message += bytes;
    } else {
        message += nlohmann::json(std::string(bytes))
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    message += kExtStart;
    message += std::to_string(publishedMs);
    if (question != 0) {
        message += kQuestion;
        message += std::to_string(question);
    }
    message += "}}";
    return message;
}

void BusBridge::subscribe(const std::string& channel,
                          const std::shared_ptr<PageSession>& subscriber, SubscribeDone done) {
    expectIoThread();
    if (closed_) {
        done("the server is stopping");
        return;
    }
    auto& entry = channels_[channel];
    if (entry.subscription) {
        entry.subscribers[subscriber.get()] = subscriber;
        done("");
        return;
    }
    entry.waiting.emplace_back(subscriber, std::move(done));
    if (entry.waiting.size() > 1) {
        return;  // the bus was asked already
    }
    std::weak_ptr<BusBridge> weakSelf = shared_from_this();
    auto io = io_;
    auto handler = [weakSelf, name = channel, router = router_,
                    start = messageStart(channel)](const JsonMessage& published) {
        // On the io thread (the bus runs it through executor_); built once per publication.
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        const auto publishedMs = hostTimeMs();
        const auto& data = published.data();
        const auto note = router->read(
            name, data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
                       : std::string_view());
        self->fanOut(name, start, data, publishedMs, note);
    };
    bus_->subscribe(channel, std::move(handler), executor_)
        .then([weakSelf, io, channel](foundation::spf::Future<std::shared_ptr<Subscription>>&& f) {
            std::shared_ptr<Subscription> subscription;
            std::string error;
            try {
                subscription = f.get();
            } catch (...) {
                error = errorText(std::current_exception());
            }
            auto finish = [weakSelf, channel, subscription, error] {
                if (auto self = weakSelf.lock()) {
                    self->onSubscribed(channel, subscription, error);
                } else if (subscription) {
                    subscription->close();
                }
            };
            // The bus answers at once, here on the server's thread: taken up before this
            // thread's next message, a request sent with the subscription cannot have its
            // reply (posted by the bus from the module's thread) arrive first.
            const auto context = io.lock();
            if (context && context->get_executor().running_in_this_thread()) {
                finish();
            } else {
                postIfAlive(io, std::move(finish));
            }
        });
}

void BusBridge::onSubscribed(const std::string& channel, std::shared_ptr<Subscription> subscription,
                             const std::string& error) {
    expectIoThread();
    const auto it = channels_.find(channel);
    if (it == channels_.end() || closed_ || !error.empty()) {
        if (subscription) {
            subscription->close();
        }
        if (!error.empty()) {
            logBridgeError("The bus refused a subscription to " + channel + ": " + error);
        }
        if (it == channels_.end()) {
            return;
        }
        auto waiting = std::move(it->second.waiting);
        it->second.waiting.clear();
        dropIfUnused(channel);
        for (auto& [weak, done] : waiting) {
            done(error.empty() ? "the server is stopping" : error);
        }
        return;
    }
    it->second.subscription = std::move(subscription);
    auto waiting = std::move(it->second.waiting);
    it->second.waiting.clear();
    std::vector<SubscribeDone> ready;
    for (auto& [weak, done] : waiting) {
        if (auto subscriber = weak.lock()) {
            it->second.subscribers[subscriber.get()] = weak;
            ready.push_back(std::move(done));
        }
    }
    dropIfUnused(channel);
    // Called after the map work: a callback may come back and unsubscribe.
    for (auto& done : ready) {
        done("");
    }
}

void BusBridge::fanOut(const std::string& channel, std::string_view start,
                       const std::shared_ptr<const connector::common::DataBuffer>& data,
                       std::int64_t publishedMs, PublicationRouter::Note note) {
    expectIoThread();
    auto to = router_->recipients(channel, note);
    const auto it = channels_.find(channel);
    if (it == channels_.end()) {
        return;
    }
    const MessageText message =
        std::make_shared<const std::string>(messageAfter(start, data, publishedMs, to.question));
    if (to.only == nullptr &&
        std::chrono::steady_clock::now().time_since_epoch().count() >= broadcastEnd_) {
        if (to.owner == nullptr) {
            return;
        }
        to.only = to.owner;
    }
    if (to.only != nullptr) {
        const auto subscriber = it->second.subscribers.find(to.only);
        if (subscriber != it->second.subscribers.end()) {
            if (auto receiver = subscriber->second.lock()) {
                receiver->deliver(message, to.owner == to.only);
            }
        }
        return;
    }
    std::vector<std::shared_ptr<PageSession>> receivers;
    receivers.reserve(it->second.subscribers.size());
    for (const auto& [key, weak] : it->second.subscribers) {
        auto subscriber = weak.lock();
        // The host's questions are for the pages that may answer them: with none of those
        // open, a question finds no page, as when no page is open at all.
        if (subscriber && (to.question == 0 || subscriber->scope().rules.answersQuestions())) {
            receivers.push_back(std::move(subscriber));
        }
    }
    // A receiver may disconnect (and unsubscribe) while it takes the message.
    for (const auto& receiver : receivers) {
        receiver->deliver(message, receiver.get() == to.owner);
    }
}

void BusBridge::unsubscribe(const std::string& channel, const PageSession* subscriber) {
    expectIoThread();
    const auto it = channels_.find(channel);
    if (it != channels_.end()) {
        it->second.subscribers.erase(subscriber);
        dropIfUnused(channel);
    }
}

void BusBridge::unsubscribeAll(const PageSession* subscriber) {
    expectIoThread();
    std::vector<std::string> touched;
    for (auto& [channel, entry] : channels_) {
        if (entry.subscribers.erase(subscriber) > 0) {
            touched.push_back(channel);
        }
    }
    for (const auto& channel : touched) {
        dropIfUnused(channel);
    }
}

void BusBridge::dropIfUnused(const std::string& channel) {
    const auto it = channels_.find(channel);
    if (it == channels_.end() || !it->second.subscribers.empty() || !it->second.waiting.empty()) {
        return;
    }
    if (it->second.subscription) {
        it->second.subscription->close();
    }
    channels_.erase(it);
}

void BusBridge::publish(std::string_view channel, std::string_view json,
                        std::function<void(const std::string& error)> done) {
    expectIoThread();
    auto taken = bus_->publish(std::string(channel), connector::common::DataBuffer(json));
    // The bus refuses a publication at once or delivers it, so the answer need not wait for
    // the delivery: that wait cost the io thread a wake-up from the bus for every request.
    std::string error;
    if (taken.hasError()) {
        try {
            taken.get();
        } catch (...) {
            error = errorText(std::current_exception());
        }
    }
    postIfAlive(io_, [done = std::move(done), error = std::move(error)] { done(error); });
}

void BusBridge::close() {
    closed_ = true;
    for (auto& [channel, entry] : channels_) {
        if (entry.subscription) {
            entry.subscription->close();
        }
    }
    channels_.clear();
}

}  // namespace orlix::bridge

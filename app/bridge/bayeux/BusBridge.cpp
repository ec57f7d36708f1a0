#include "bridge/bayeux/BusBridge.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "bridge/BridgeLog.hpp"
#include "bridge/bayeux/JsonText.hpp"
#include "bridge/bayeux/TimeSync.hpp"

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

// An operation whose "operationResult" never comes stops counting against its page then.
constexpr auto kOperationLifetime = std::chrono::hours(1);

// The "messageId" of an "operationResult" event, which ends the operation of that request.
std::optional<std::uint64_t> endedOperationOf(std::string_view event) {
    if (event.empty() || json::check(event) != json::Verdict::Ok ||
        event[json::detail::skipSpace(event, 0)] != '{') {
        return std::nullopt;
    }
    event = event.substr(json::detail::skipSpace(event, 0));
    bool isResult = false;
    std::optional<std::uint64_t> id;
    json::forEachMember(event, [&](std::string_view key, std::string_view value) {
        if (json::keyIs(key, "eventName")) {
            isResult = json::stringOf(value) == "operationResult";
        } else if (json::keyIs(key, "eventPayload") && value.front() == '{') {
            json::forEachMember(value, [&](std::string_view inner, std::string_view member) {
                if (json::keyIs(inner, "messageId")) {
                    id = json::messageIdOf(member);
                }
            });
        }
    });
    return isResult ? id : std::nullopt;
}

}  // namespace

BusBridge::BusBridge(const std::shared_ptr<asio::io_context>& io,
                     std::shared_ptr<connector::message_service::MessageService> bus,
                     Routing routing)
    : io_(io)
    , bus_(std::move(bus))
    , routing_(std::move(routing))
    , router_({routing_.requestsPerPage, routing_.requestLifetime, routing_.requestPatience,
               ReplyRouter::WhenFull::ReplaceOldest})
    , operations_({routing_.operationsPerPage, kOperationLifetime, kOperationLifetime,
                   ReplyRouter::WhenFull::Refuse}) {}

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
    std::int64_t publishedMs) {
    constexpr std::string_view kExtStart = R"(,"ext":{"published":)";
    constexpr std::size_t kExtBytes = kExtStart.size() + 20 + 2;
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
    message += "}}";
    return message;
}

void BusBridge::subscribe(const std::string& channel,
                          const std::shared_ptr<BusSubscriber>& subscriber, SubscribeDone done) {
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
    const bool routed = channel == routing_.replyChannel;
    const bool events = channel == routing_.eventChannel;
    auto name = std::make_shared<const std::string>(channel);
    auto handler = [weakSelf, io, name, start = messageStart(channel), routed,
                    events](const JsonMessage& message) {
        // Built here, once per publication, off the server's thread.
        auto frame =
            std::make_shared<const std::string>(messageAfter(start, message.data(), hostTimeMs()));
        std::optional<std::uint64_t> replyTo;
        if (routed && message.data()) {
            const auto& data = *message.data();
            const auto id = json::flatMember(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                "messageId");
            replyTo = id ? json::messageIdOf(*id) : std::nullopt;
        }
        std::optional<std::uint64_t> operationDone;
        if (events && message.data()) {
            const auto& data = *message.data();
            operationDone = endedOperationOf(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        }
        postIfAlive(io, [weakSelf, name, frame, replyTo, operationDone] {
            if (auto self = weakSelf.lock()) {
                self->fanOut(*name, frame, replyTo, operationDone);
            }
        });
    };
    bus_->subscribe(channel, std::move(handler))
        .then([weakSelf, io, channel](foundation::spf::Future<std::shared_ptr<Subscription>>&& f) {
            std::shared_ptr<Subscription> subscription;
            std::string error;
            try {
                subscription = f.get();
            } catch (...) {
                error = errorText(std::current_exception());
            }
            postIfAlive(io, [weakSelf, channel, subscription, error] {
                if (auto self = weakSelf.lock()) {
                    self->onSubscribed(channel, subscription, error);
                } else if (subscription) {
                    subscription->close();
                }
            });
        });
}

void BusBridge::onSubscribed(const std::string& channel, std::shared_ptr<Subscription> subscription,
                             const std::string& error) {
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

void BusBridge::fanOut(const std::string& channel, const MessageText& frame,
                       std::optional<std::uint64_t> replyTo,
                       std::optional<std::uint64_t> operationDone) {
    if (operationDone && *operationDone != 0) {
        operations_.take(*operationDone);
    }
    const auto it = channels_.find(channel);
    if (it == channels_.end()) {
        return;
    }
    // Id 0 is what the reply to a request that no handler took carries: no page can be told
    // from it, but some page's request was answered.
    if (replyTo && *replyTo == 0) {
        router_.creditUnroutedReply();
    }
    if (const auto* asker = replyTo && *replyTo != 0 ? router_.take(*replyTo) : nullptr) {
        const auto subscriber = it->second.subscribers.find(asker);
        if (subscriber != it->second.subscribers.end()) {
            if (auto receiver = subscriber->second.lock()) {
                receiver->deliver(frame);
            }
        }
        return;
    }
    std::vector<std::shared_ptr<BusSubscriber>> receivers;
    receivers.reserve(it->second.subscribers.size());
    for (const auto& [key, weak] : it->second.subscribers) {
        if (auto subscriber = weak.lock()) {
            receivers.push_back(std::move(subscriber));
        }
    }
    // A receiver may disconnect (and unsubscribe) while it takes the frame.
    for (const auto& receiver : receivers) {
        receiver->deliver(frame);
    }
}

void BusBridge::unsubscribe(const std::string& channel, const BusSubscriber* subscriber) {
    const auto it = channels_.find(channel);
    if (it != channels_.end()) {
        it->second.subscribers.erase(subscriber);
        dropIfUnused(channel);
    }
}

void BusBridge::unsubscribeAll(const BusSubscriber* subscriber) {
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

void BusBridge::rememberRequest(const BusSubscriber* page, std::uint64_t messageId) {
    router_.remember(page, messageId);
}

std::size_t BusBridge::requestsWaiting(const BusSubscriber* page) {
    return router_.waiting(page);
}

bool BusBridge::rememberOperation(const BusSubscriber* page, std::uint64_t messageId) {
    return operations_.remember(page, messageId);
}

void BusBridge::forgetRequests(const BusSubscriber* page) {
    router_.forget(page);
    operations_.forget(page);
}

void BusBridge::publish(std::string_view channel, std::string_view json,
                        std::function<void(const std::string& error)> done) {
    auto io = io_;
    bus_->publish(std::string(channel), connector::common::DataBuffer(json))
        .then([io, done = std::move(done)](foundation::spf::Future<void>&& f) mutable {
            std::string error;
            try {
                f.get();
            } catch (...) {
                error = errorText(std::current_exception());
            }
            postIfAlive(io, [done = std::move(done), error] { done(error); });
        });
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

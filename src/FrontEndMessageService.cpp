#include "FrontEndMessageService.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "connector/common/DataBuffer.hpp"

namespace dashboard {

namespace {

using connector::common::DataBuffer;
using foundation::spf::Future;
using foundation::spf::Message;

constexpr const char* kServiceName = "dashboard::FrontEndMessageService";

std::atomic<std::uint32_t> registrationCount{0};

// The instance is written by the set-up continuation (on whichever thread completes the
// registry future) and by unregisterService(), and read everywhere, so it sits behind a
// mutex. `generation` changes whenever a registration cycle starts or ends, so that a set-up
// belonging to a cycle that has ended meanwhile does not install its instance.
std::mutex instanceMutex;
std::shared_ptr<FrontEndMessageService> currentInstance;
std::uint64_t generation = 0;

template <class T>
T waitFor(Future<T> future) {
    return future.get();  // rethrows the held error; cancelled or invalid: std::runtime_error
}

void publishText(connector::message_service::MessageService& service, const char* channel,
                 std::string_view text) {
    // Not awaited: the bus completes the future after delivery.
    service.publish(channel, DataBuffer(text));
}

}  // namespace

std::shared_ptr<FrontEndMessageService> FrontEndMessageService::registerService() {
    if (registrationCount.fetch_add(1) != 0) {
        return instance();
    }
    std::uint64_t cycle = 0;
    {
        std::lock_guard lock(instanceMutex);
        cycle = ++generation;
        if (currentInstance) {
            // The previous cycle's last unregistration saw this registration's count and
            // left its instance in place: it carries on.
            return currentInstance;
        }
    }
    const auto current = [cycle] {
        std::lock_guard lock(instanceMutex);
        return generation == cycle;
    };
    // Failures (no registry, a constructor that throws) end up in the continuation's own
    // future, which nobody reads: the instance stays null and the count stays raised.
    connector::request_response::getRequestResponseRegistry().then(
        [cycle,
         current](Future<std::shared_ptr<connector::request_response::RequestResponseRegistry>>&&
                      registry) {
            if (!current()) {
                return;
            }
            auto service = FrontEndMessageService::create(registry.get());
            std::shared_ptr<FrontEndMessageService> discarded;
            {
                std::lock_guard lock(instanceMutex);
                if (generation == cycle) {
                    discarded = std::exchange(currentInstance, std::move(service));
                } else {
                    discarded = std::move(service);  // the cycle ended while it was being made
                }
            }
        });
    return instance();
}

void FrontEndMessageService::unregisterService() {
    if (registrationCount.fetch_sub(1) != 1) {
        return;
    }
    std::shared_ptr<FrontEndMessageService> released;
    {
        std::lock_guard lock(instanceMutex);
        // A registration may have started a new cycle since the count reached zero.
        if (registrationCount.load() == 0) {
            ++generation;
            released = std::move(currentInstance);
        }
    }
    // `released` is destroyed here, outside the lock.
}

std::shared_ptr<FrontEndMessageService> FrontEndMessageService::instance() {
    std::lock_guard lock(instanceMutex);
    return currentInstance;
}

FrontEndMessageService::FrontEndMessageService(
    std::shared_ptr<connector::request_response::RequestResponseRegistry> registry)
    : ServiceProvider(registry) {
    messageService =
        waitFor(connector::message_service::createMessageService(kMessageServiceName, {}));
    eventSubscription = waitFor(messageService->subscribe(
        kEventChannel, [this](const connector::message_service::JsonMessage& message) {
            // Holding the instance for the call keeps this object alive even if the last
            // UiService unregisters meanwhile.
            const auto keepAlive = instance();
            std::string_view text;
            if (const auto& data = message.data()) {
                text = {reinterpret_cast<const char*>(data->data()), data->size()};
            }
            handleRequestText(text);
        }));
}

FrontEndMessageService::~FrontEndMessageService() {
    // Unsubscribe first: close() waits for a request being handled on the delivery thread,
    // which would otherwise still offer it to the handlers while they are being destroyed.
    if (eventSubscription) {
        eventSubscription->close();
    }
}

boost::signals2::connection FrontEndMessageService::connectMessageHandler(
    const std::string& session, const MessageHandler& handler) {
    auto signal = std::make_shared<MessageSignal>();
    auto connection = signal->connect(handler);
    std::lock_guard lock(handlersMutex);
    pruneDisconnected();
    auto& list = handlersBySession[session];
    auto extended = std::make_shared<HandlerList>(list ? *list : HandlerList());
    extended->push_back({nextHandlerOrder++, std::move(signal)});
    list = std::move(extended);
    return connection;
}

void FrontEndMessageService::pruneDisconnected() {
    for (auto it = handlersBySession.begin(); it != handlersBySession.end();) {
        const auto& list = *it->second;
        const auto live = std::count_if(list.begin(), list.end(),
                                        [](const HandlerEntry& e) { return !e.signal->empty(); });
        if (live == 0) {
            it = handlersBySession.erase(it);
            continue;
        }
        if (static_cast<std::size_t>(live) != list.size()) {
            auto kept = std::make_shared<HandlerList>();
            std::copy_if(list.begin(), list.end(), std::back_inserter(*kept),
                         [](const HandlerEntry& e) { return !e.signal->empty(); });
            it->second = std::move(kept);
        }
        ++it;
    }
}

MessageHandlerResponse FrontEndMessageService::offer(const FrontEndMessage& message) const {
    std::shared_ptr<const HandlerList> own;
    std::shared_ptr<const HandlerList> any;
    {
        std::lock_guard lock(handlersMutex);
        if (!message.session.empty()) {
            if (const auto it = handlersBySession.find(message.session);
                it != handlersBySession.end()) {
                own = it->second;
            }
        }
        if (const auto it = handlersBySession.find(""); it != handlersBySession.end()) {
            any = it->second;
        }
    }
    static const HandlerList kNone;
    const auto& first = own ? *own : kNone;
    const auto& second = any ? *any : kNone;
    MessageHandlerResponse response;
    // The two lists merged by connection order.
    for (std::size_t i = 0, j = 0; i < first.size() || j < second.size();) {
        const bool takeFirst =
            j == second.size() || (i < first.size() && first[i].order < second[j].order);
        const auto& entry = takeFirst ? first[i++] : second[j++];
        response = (*entry.signal)(message);
        if (response.kind != MessageHandlerResponse::NotHandled) {
            return response;
        }
    }
    return response;
}

void FrontEndMessageService::handleRequestText(std::string_view text) {
    dispatch(readFrontEndMessage(text)).then([](Future<Message>&& reply) {
        sendResponse(reply.get().take<FrontEndMessageResponse>());
    });
}

Future<Message> FrontEndMessageService::dispatch(const FrontEndMessage& message) {
    MessageHandlerResponse response = offer(message);
    switch (response.kind) {
        case MessageHandlerResponse::Deferred: {
            const auto& wrapper = std::get<PromiseWrapper<ReplyPromise>>(response.reply);
            if (!wrapper) {
                throw std::runtime_error("Promise state isn't valid!");
            }
            return wrapper->getFuture();
        }
        case MessageHandlerResponse::NotHandled:
            return foundation::spf::makeReadyFuture(Message(FrontEndMessageResponse()));
        case MessageHandlerResponse::Immediate:
            return foundation::spf::makeReadyFuture(
                Message(std::get<FrontEndMessageResponse>(response.reply)));
    }
    throw std::logic_error("MessageHandlerResponse: unknown kind " +
                           std::to_string(static_cast<std::uint32_t>(response.kind)));
}

Future<Message> FrontEndMessageService::handleRequest(Message request) {
    if (!request.hasValue()) {
        return foundation::spf::makeErrorFuture<Message>(std::invalid_argument(
            std::string("Service ") + kServiceName + " received null message."));
    }
    if (!request.holds<FrontEndMessage>()) {
        return foundation::spf::makeErrorFuture<Message>(std::invalid_argument(
            "Unsupported message type " + request.typeName() + " for service " + kServiceName));
    }
    return dispatch(request.take<FrontEndMessage>());
}

std::vector<std::type_index> FrontEndMessageService::supportedMessageTypes() const {
    return {std::type_index(typeid(FrontEndMessage))};
}

void FrontEndMessageService::sendEvent(const FrontEndEvent& event) {
    publishText(*messageService, kEventChannel, writeFrontEndEvent(event));
}

void FrontEndMessageService::sendResponse(const FrontEndMessageResponse& response) {
    const auto service = instance();
    if (!service) {
        return;  // no instance: the reply is lost
    }
    publishText(*service->messageService, kResponseChannel, frontEndMessageResponseText(response));
}

}  // namespace dashboard

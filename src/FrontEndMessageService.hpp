#pragma once

// The one process-wide bridge between the front end's connector channels and the UiService
// objects.
//
// It reads requests from the request channel (or takes typed FrontEndMessage requests from
// the host's request/response registry), offers each to the message handlers that the
// UiService objects connect, one per session, and publishes the reply; it also publishes
// events to the front end.
//
// Lifetime: created when the first UiService registers (once the host's request/response
// registry is available) and released when the last one unregisters. The process-wide
// instance pointer is guarded by a mutex, so registerService(), unregisterService(),
// instance() and sendResponse() may run on any threads.
//
// Handlers are indexed by session, so that a request finds its session's handlers (and the
// ones connected for every session) without walking those of the other sessions: its cost
// does not grow with the number of sessions. Each handler sits in a one-slot signal of its
// own, whose connection the caller gets.
//
// Threads: channel requests are handled on the bus's delivery thread, typed requests on the
// registry's calling thread; handlers run on that thread. Deferred replies are published from
// the thread that completes their promise. The index is guarded by a mutex that is not held
// while handlers run, and each handler's signal has its own, so handlers may be connected and
// disconnected from any thread, a running handler included.

#include <boost/function.hpp>
#include <boost/signals2.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "FrontEndMessages.hpp"
#include "connector/message_service/MessageService.hpp"
#include "connector/request_response/RequestResponseRegistry.hpp"
#include "foundation/spf/Future.hpp"
#include "foundation/spf/Message.hpp"

namespace dashboard {

class FrontEndMessageService
    : public connector::request_response::ServiceProvider<FrontEndMessageService, FrontEndMessage> {
  public:
    // The combiner: the first answer that is not NotHandled, in connection order (across the
    // session's handlers and the ones for every session).
    struct FirstValidResponse {
        using result_type = MessageHandlerResponse;

        template <class InputIterator>
        result_type operator()(InputIterator first, InputIterator last) const {
            MessageHandlerResponse response;
            for (; first != last; ++first) {
                response = *first;
                if (response.kind != MessageHandlerResponse::NotHandled) {
                    return response;
                }
            }
            return response;
        }
    };

    using MessageHandler = boost::function<MessageHandlerResponse(const FrontEndMessage&)>;
    using MessageSignal =
        boost::signals2::signal<MessageHandlerResponse(const FrontEndMessage&), FirstValidResponse,
                                int, std::less<int>, MessageHandler,
                                boost::function<MessageHandlerResponse(
                                    const boost::signals2::connection&, const FrontEndMessage&)>,
                                boost::signals2::mutex>;

    static constexpr const char* kMessageServiceName = "DashboardUiService";
    static constexpr const char* kEventChannel = "/DashboardUiService/FrontEndEvent";
    static constexpr const char* kResponseChannel = "/DashboardUiService/FrontEndResponse";

    // Counts one user; returns the instance, which is null until the first registration's
    // set-up has run.
    static std::shared_ptr<FrontEndMessageService> registerService();
    // Drops one user; the last one releases the instance.
    static void unregisterService();
    // A copy of the current instance, possibly null.
    static std::shared_ptr<FrontEndMessageService> instance();

    // Creates the "DashboardUiService" client and subscribes to the request channel, blocking
    // this thread until both are done; throws what their futures hold.
    explicit FrontEndMessageService(
        std::shared_ptr<connector::request_response::RequestResponseRegistry> registry);
    ~FrontEndMessageService() override;

    FrontEndMessageService(const FrontEndMessageService&) = delete;
    FrontEndMessageService& operator=(const FrontEndMessageService&) = delete;

    // Connects a handler offered the messages of `session` (all messages when it is empty);
    // disconnecting the connection removes it.
    boost::signals2::connection connectMessageHandler(const std::string& session,
                                                      const MessageHandler& handler);

    // Reads a request text, dispatches it and publishes the reply when it is ready. Throws the
    // reading errors and what a handler throws; then nothing is published.
    void handleFrontEndEvent(const std::string& text) { handleRequestText(text); }

    // Offers the message to the handlers; the future holds a Message with the
    // FrontEndMessageResponse.
    foundation::spf::Future<foundation::spf::Message> dispatch(const FrontEndMessage& message);

    foundation::spf::Future<foundation::spf::Message> handleRequest(
        foundation::spf::Message request) override;
    std::vector<std::type_index> supportedMessageTypes() const override;

    // Publishes an event on the event channel, not awaiting the publication. Throws the parse
    // error when the payload text is not JSON.
    void sendEvent(const FrontEndEvent& event);

    // Publishes a reply through the current instance; dropped when there is none.
    static void sendResponse(const FrontEndMessageResponse& response);

  private:
    // handleFrontEndEvent() for a text of any holder: the subscription reads the bus's bytes
    // where they are.
    void handleRequestText(std::string_view text);

    struct HandlerEntry {
        std::uint64_t order;  // connection order, over every session
        std::shared_ptr<MessageSignal> signal;
    };
    using HandlerList = std::vector<HandlerEntry>;

    // Offers `message` to its session's handlers and the ones for every session, in
    // connection order, until one answers.
    MessageHandlerResponse offer(const FrontEndMessage& message) const;
    // Drops the entries whose handler has been disconnected; handlersMutex held.
    void pruneDisconnected();

    std::shared_ptr<connector::message_service::MessageService> messageService;
    std::shared_ptr<connector::message_service::Subscription> eventSubscription;
    mutable std::mutex handlersMutex;
    // By session ("" for the handlers of every session); each list is replaced, not changed,
    // so that a request holds the one it started with.
    std::unordered_map<std::string, std::shared_ptr<const HandlerList>> handlersBySession;
    std::uint64_t nextHandlerOrder = 0;
};

}  // namespace dashboard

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
// Threads: channel requests are handled on the bus's delivery thread, typed requests on the
// registry's calling thread; handlers run on that thread. Deferred replies are published from
// the thread that completes their promise. The handler list is guarded by the signal's own
// mutex, so handlers may be connected and disconnected from any thread.

#include <boost/function.hpp>
#include <boost/signals2.hpp>
#include <memory>
#include <string>
#include <typeindex>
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
    // The signal's combiner: the first answer that is not NotHandled, in connection order.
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

    // Connects a handler offered the messages of `session` (all messages when it is empty).
    boost::signals2::connection connectMessageHandler(const std::string& session,
                                                      const MessageHandler& handler);

    // Reads a request text, dispatches it and publishes the reply when it is ready. Throws the
    // reading errors and what a handler throws; then nothing is published.
    void handleFrontEndEvent(const std::string& text);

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
    std::shared_ptr<connector::message_service::MessageService> messageService;
    std::shared_ptr<connector::message_service::Subscription> eventSubscription;
    MessageSignal messageSignal;
};

}  // namespace dashboard

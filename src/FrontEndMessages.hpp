#pragma once

// The messages exchanged with the web front end: a request, its reply, an event, and what a
// message handler answers for one request; with their JSON texts on the connector channels.
//
// Requests arrive as text on the request channel and are read by readFrontEndMessage(); the
// replies and events are written compactly (no white space, raw UTF-8, members in sorted key
// order) by writeFrontEndMessageResponse() and writeFrontEndEvent().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "alm/JsonType.hpp"
#include "foundation/spf/Future.hpp"
#include "foundation/spf/Message.hpp"

namespace dashboard {

// One request of the front end.
struct FrontEndMessage {
    std::uint64_t messageId = 0;  // chosen by the front end, copied into the reply
    std::string session;          // selects the UiService that answers
    std::string serviceClass;     // target service, e.g. "ProjectService"
    bool REST = false;            // true: answer with the reply; false: start an operation
    std::string serviceCall;      // call name on the target service
    std::string servicePayload;   // the call's arguments as compact JSON text
    // The same arguments as the reader parsed them, shared, so that the handler need not parse
    // the text again nor the call copy them; null for a message made otherwise (a typed
    // request). Whoever changes servicePayload resets it.
    std::shared_ptr<const alm::JsonType> parsedPayload;
};

// The reply to one request.
struct FrontEndMessageResponse {
    std::uint64_t messageId = 0;  // 0 when no handler took the request
    std::string payload;          // the reply as JSON text; empty on error
    std::string error;            // empty on success, else the error object's JSON text
};

// An event for the front end.
struct FrontEndEvent {
    std::string eventName;
    std::string eventPayload;  // JSON text
};

// Lets a promise, which cannot be copied, travel inside copyable callbacks and variants:
// copies share the one promise.
template <class PromiseType>
class PromiseWrapper {
  public:
    PromiseWrapper() = default;
    explicit PromiseWrapper(std::shared_ptr<PromiseType> promise) : promise_(std::move(promise)) {}

    PromiseType* operator->() const noexcept { return promise_.get(); }
    PromiseType& operator*() const noexcept { return *promise_; }
    explicit operator bool() const noexcept { return promise_ != nullptr; }

  private:
    std::shared_ptr<PromiseType> promise_;
};

using ReplyPromise = foundation::spf::Promise<foundation::spf::Message>;

// What one message handler answers for one request.
struct MessageHandlerResponse {
    enum Kind : std::uint32_t {
        Immediate = 0,   // the reply is in `reply` (alternative 0)
        NotHandled = 1,  // the handler did not take the request
        Deferred = 2,    // the reply comes later through the promise in `reply` (alternative 1)
    };

    Kind kind = NotHandled;
    std::variant<FrontEndMessageResponse, PromiseWrapper<ReplyPromise>> reply;

    static MessageHandlerResponse immediate(FrontEndMessageResponse response) {
        return {Immediate, std::move(response)};
    }
    static MessageHandlerResponse deferred(PromiseWrapper<ReplyPromise> promise) {
        return {Deferred, std::move(promise)};
    }
};

// Reads a request text. Throws the JSON library's exceptions with their own texts: a parse
// error when the text is not one JSON value (also when it nests deeper than
// kMaxRequestNesting), out_of_range 406 for a number too large for a double, type error 305 for a
// root that is neither an object nor null, type error 302 for a member that is missing or of the
// wrong type.
FrontEndMessage readFrontEndMessage(std::string_view text);

// How deeply arrays and objects may nest in a request: the bound of every text the host's
// parse reads. Deeper texts are refused as parse errors before they are parsed, so that no
// request can exhaust the stack of the thread that reads, writes or later parses it again.
inline constexpr std::size_t kMaxRequestNesting = alm::kMaxJsonNesting;

// The reply text: {"error":…,"messageId":…,"payload":…}.
std::string writeFrontEndMessageResponse(const FrontEndMessageResponse& response);
// The same text in the calling thread's text buffer: valid until the thread writes its next
// JSON text, for a caller that copies it once into where it goes (the bus's data buffer).
std::string_view frontEndMessageResponseText(const FrontEndMessageResponse& response);

// The event text: {"eventName":…,"eventPayload":<the payload text parsed>}. Throws the JSON
// library's parse error when the payload text is not JSON.
std::string writeFrontEndEvent(const FrontEndEvent& event);

// The compact JSON text of a value: no white space, non-ASCII as raw UTF-8. Bytes that are not
// valid UTF-8 are written as U+FFFD rather than making the text fail.
std::string toCompactText(const alm::JsonType& value);
// The same in the calling thread's text buffer (see frontEndMessageResponseText()).
std::string_view compactTextView(const alm::JsonType& value);

}  // namespace dashboard

// Feeds arbitrary bytes to the front-end request reader and to the front-end channel.
//
// Every input must end in a reply or in one of the JSON library's parse and type errors (or
// its number-overflow error 406 while parsing), which the message bus catches and logs; anything
// else escapes and is reported as a crash. Replies and events written for what was read must be
// JSON again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FrontEndMessageService.hpp"
#include "FrontEndMessages.hpp"
#include "orlix/host/Runtime.hpp"

namespace {

using dashboard::FrontEndMessage;
using dashboard::FrontEndMessageResponse;
using dashboard::FrontEndMessageService;
using dashboard::MessageHandlerResponse;
using dashboard::PromiseWrapper;
using dashboard::ReplyPromise;
using foundation::spf::Message;

std::shared_ptr<FrontEndMessageService> service;

void check(bool condition, const char* what) {
    if (!condition) {
        __builtin_trap();  // reported by libFuzzer with the input
    }
    (void)what;
}

// A handler shaped like the module's dispatcher: it parses the arguments again and answers
// at once, later, or not at all depending on the call name.
MessageHandlerResponse handle(const FrontEndMessage& message) {
    const auto payload = alm::JsonType::parse(message.servicePayload);
    if (message.serviceCall == "immediate") {
        return MessageHandlerResponse::immediate(
            {message.messageId, dashboard::toCompactText(payload), message.session});
    }
    if (message.serviceCall == "deferred") {
        PromiseWrapper<ReplyPromise> promise(std::make_shared<ReplyPromise>());
        promise->setValue(Message(FrontEndMessageResponse{message.messageId, "{}", ""}));
        return MessageHandlerResponse::deferred(promise);
    }
    if (message.serviceCall == "abandoned") {
        return MessageHandlerResponse::deferred(
            PromiseWrapper<ReplyPromise>(std::make_shared<ReplyPromise>()));
    }
    return MessageHandlerResponse();
}

template <class F>
bool listedErrorsOnly(F&& f) {
    try {
        f();
        return true;
    } catch (const alm::JsonType::parse_error&) {
    } catch (const alm::JsonType::type_error&) {
    } catch (const alm::JsonType::out_of_range& error) {
        // The parser's own refusal of a number it cannot hold ("1e400"); nothing else.
        check(error.id == 406, "only a number overflow while parsing");
    }
    return false;
}

// The request as a document reads it: parsed whole, the members taken out one by one. The
// channel's reader builds no such document and must agree with it, value for value and error
// for error.
FrontEndMessage readAsDocument(const std::string& text) {
    alm::JsonType root = alm::parseJsonText(text);
    FrontEndMessage message;
    // A floating id's truncation is the reader's own; 0 here leaves it unchecked.
    const auto& id = root["messageId"];
    message.messageId = id.is_number_float() ? 0 : id.get<std::uint64_t>();
    message.session = root["session"].get<std::string>();
    message.serviceClass = root["serviceClass"].get<std::string>();
    message.REST = root["REST"].get<bool>();
    message.serviceCall = root["serviceCall"].get<std::string>();
    message.servicePayload = dashboard::toCompactText(root["servicePayload"]);
    return message;
}

// The error text of `f`, empty when it succeeds.
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orlix::host::start();
    service = FrontEndMessageService::registerService();
    if (!service) {
        std::abort();
    }
    service->connectMessageHandler("", &handle);
    // libFuzzer ends with exit(): leave no host thread running by then.
    std::atexit([] {
        service.reset();
        FrontEndMessageService::unregisterService();
        orlix::host::stop();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    FrontEndMessage message;
    FrontEndMessage expected;
    const std::string readError = errorOf([&] { message = dashboard::readFrontEndMessage(text); });
    // Both parse through the host's bounded parse: nesting past it is the same error too.
    check(readError == errorOf([&] { expected = readAsDocument(text); }), "same error");
    if (readError.empty()) {
        check(message.session == expected.session &&
                  message.serviceClass == expected.serviceClass && message.REST == expected.REST &&
                  message.serviceCall == expected.serviceCall &&
                  message.servicePayload == expected.servicePayload,
              "same members");
        check(expected.messageId == 0 || message.messageId == expected.messageId, "same id");
        check(message.parsedPayload &&
                  *message.parsedPayload == alm::JsonType::parse(message.servicePayload),
              "the parsed payload is the payload text's");
    }
    if (listedErrorsOnly([&] { message = dashboard::readFrontEndMessage(text); })) {
        // What was read writes back as JSON, and the payload text is JSON itself.
        const auto reply = alm::JsonType::parse(dashboard::writeFrontEndMessageResponse(
            {message.messageId, message.servicePayload, message.session}));
        check(reply["payload"].get<std::string>() == message.servicePayload, "payload kept");
        check(reply["error"].get<std::string>() == message.session, "session kept");
        check(reply["messageId"].get<std::uint64_t>() == message.messageId, "id kept");
        const auto event = alm::JsonType::parse(
            dashboard::writeFrontEndEvent({message.serviceCall, message.servicePayload}));
        check(event["eventPayload"] == alm::JsonType::parse(message.servicePayload), "event");

        // Dispatch answers with a reply (deferred ones completed already) or a listed error.
        listedErrorsOnly([&] {
            auto future = service->dispatch(message);
            if (message.serviceCall != "abandoned") {
                check(future.hasValue(), "dispatch answers");
                future.get().take<FrontEndMessageResponse>();
            }
        });
    }

    // The channel entry point itself.
    listedErrorsOnly([&] { service->handleFrontEndEvent(text); });
    return 0;
}

#include "FrontEndMessages.hpp"

#include <cmath>
#include <limits>

namespace dashboard {

namespace {

// Refuses texts nested deeper than the limit; counts brackets outside strings.
void checkNesting(const std::string& text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > kMaxRequestNesting) {
                    throw alm::JsonType::parse_error::create(
                        101, i + 1,
                        "syntax error while parsing value - nesting deeper than " +
                            std::to_string(kMaxRequestNesting) + " levels",
                        nullptr);
                }
                break;
            case ']':
            case '}':
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                break;
        }
    }
}

// A JSON number as unsigned 64-bit: a negative integer wraps around modulo 2^64, a floating
// value is truncated toward zero (and then wraps the same way when it is out of range, where
// a plain conversion would be undefined).
std::uint64_t toMessageId(const alm::JsonType& value) {
    if (!value.is_number_float()) {
        return value.get<std::uint64_t>();  // type error 302 for anything but a number
    }
    constexpr double kTwoTo64 = 18446744073709551616.0;
    const double truncated = std::fmod(std::trunc(value.get<double>()), kTwoTo64);
    if (!std::isfinite(truncated)) {
        return 0;
    }
    if (truncated < 0) {
        return std::uint64_t{0} - static_cast<std::uint64_t>(-truncated);
    }
    return static_cast<std::uint64_t>(truncated);
}

}  // namespace

FrontEndMessage readFrontEndMessage(const std::string& text) {
    checkNesting(text);
    // Exactly one value: text after it, a NUL byte included, is a syntax error.
    alm::JsonType root = alm::parseJsonText(text);
    FrontEndMessage message;
    message.messageId = toMessageId(root["messageId"]);
    message.session = root["session"].get<std::string>();
    message.serviceClass = root["serviceClass"].get<std::string>();
    message.REST = root["REST"].get<bool>();
    message.serviceCall = root["serviceCall"].get<std::string>();
    message.servicePayload = toCompactText(root["servicePayload"]);
    return message;
}

std::string toCompactText(const alm::JsonType& value) {
    return value.dump(-1, ' ', false, alm::JsonType::error_handler_t::replace);
}

std::string writeFrontEndMessageResponse(const FrontEndMessageResponse& response) {
    alm::JsonType reply = alm::JsonType::object();
    reply["error"] = response.error;
    reply["messageId"] = response.messageId;
    reply["payload"] = response.payload;
    return toCompactText(reply);
}

std::string writeFrontEndEvent(const FrontEndEvent& event) {
    alm::JsonType object = alm::JsonType::object();
    object["eventName"] = event.eventName;
    object["eventPayload"] = alm::parseJsonText(event.eventPayload);
    return toCompactText(object);
}

}  // namespace dashboard

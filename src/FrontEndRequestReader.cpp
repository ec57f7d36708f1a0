#include "FrontEndRequestReader.hpp"

#include <cmath>
#include <cstdint>

namespace dashboard {

namespace {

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

FrontEndMessage FrontEndRequestReader::message() {
    if (rootType_ != ValueType::object && rootType_ != ValueType::null) {
        alm::JsonType root(rootType_);
        root["messageId"];  // type error 305, naming the root's type
    }
    FrontEndMessage message;
    message.messageId = toMessageId(messageId_.valueOrStandIn());
    message.session = std::move(session_).textOrThrow();
    message.serviceClass = std::move(serviceClass_).textOrThrow();
    message.REST = rest_.valueOrStandIn().get<bool>();
    message.serviceCall = std::move(serviceCall_).textOrThrow();
    // A missing "servicePayload" reads as null, like any member missing from a document.
    message.parsedPayload = std::make_shared<const alm::JsonType>(std::move(payloadValue_));
    message.servicePayload = toCompactText(*message.parsedPayload);
    return message;
}

FrontEndRequestReader::Member* FrontEndRequestReader::memberNamed(const String& name) {
    if (name == "messageId") {
        return &messageId_;
    }
    if (name == "session") {
        return &session_;
    }
    if (name == "serviceClass") {
        return &serviceClass_;
    }
    if (name == "REST") {
        return &rest_;
    }
    if (name == "serviceCall") {
        return &serviceCall_;
    }
    if (name == "servicePayload") {
        return &payload_;
    }
    return nullptr;
}

bool FrontEndRequestReader::scalar(ValueType type, alm::JsonType value) {
    if (inPayload()) {
        payloadValueFrom(std::move(value));
        return true;
    }
    if (depth_ == 0) {
        rootType_ = type;
    } else if (Member* member = currentMember()) {
        member->type = type;
        member->scalar = std::move(value);
        member->text.clear();
    }
    return valueDone();
}

void FrontEndRequestReader::payloadValueFrom(alm::JsonType value) {
    switch (value.type()) {
        case ValueType::null:
            payloadBuilder_->null();
            break;
        case ValueType::boolean:
            payloadBuilder_->boolean(value.get<bool>());
            break;
        case ValueType::number_integer:
            payloadBuilder_->number_integer(value.get<alm::JsonType::number_integer_t>());
            break;
        default:
            payloadBuilder_->number_unsigned(value.get<alm::JsonType::number_unsigned_t>());
            break;
    }
    payloadValueDone();
}

alm::JsonType FrontEndRequestReader::Member::valueOrStandIn() const {
    return type == ValueType::object || type == ValueType::array || type == ValueType::string
               ? alm::JsonType(type)
               : scalar;
}

std::string FrontEndRequestReader::Member::textOrThrow() && {
    if (type != ValueType::string) {
        return valueOrStandIn().get<std::string>();  // type error 302
    }
    return std::move(text);
}

}  // namespace dashboard

#include "FrontEndMessages.hpp"

#include <cmath>
#include <limits>

#include "alm/JsonTextWriter.hpp"

namespace dashboard {

namespace {

// Refuses texts nested deeper than the limit; counts brackets outside strings.
void checkNesting(std::string_view text) {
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

using ValueType = alm::JsonType::value_t;

// Reads a request text as the library's events, keeping only what a FrontEndMessage holds: the
// five named members as plain values and "servicePayload" as a document of its own. No
// document of the whole request is built. Its errors are those of reading the request into a
// document and taking the members out of it, in the same order: the parse first (any error of
// the text), then the root's type, then the members one by one.
class RequestReader {
  public:
    using String = alm::JsonType::string_t;

    bool null() { return scalar(ValueType::null, alm::JsonType()); }
    bool boolean(bool value) { return scalar(ValueType::boolean, value); }
    bool number_integer(alm::JsonType::number_integer_t value) {
        return scalar(ValueType::number_integer, value);
    }
    bool number_unsigned(alm::JsonType::number_unsigned_t value) {
        return scalar(ValueType::number_unsigned, value);
    }
    bool number_float(alm::JsonType::number_float_t value, const String& text) {
        if (inPayload()) {
            payloadBuilder_->number_float(value, text);
            payloadValueDone();
            return true;
        }
        return scalar(ValueType::number_float, value);
    }
    bool string(String& value) {
        if (inPayload()) {
            payloadBuilder_->string(value);
            payloadValueDone();
            return true;
        }
        if (depth_ == 0) {
            rootType_ = ValueType::string;
        } else if (Member* member = currentMember()) {
            member->type = ValueType::string;
            member->text = std::move(value);  // the parser's own buffer, which it clears next
        }
        return valueDone();
    }
    bool binary(alm::JsonType::binary_t& /*value*/) { return valueDone(); }  // not in JSON text

    bool start_object(std::size_t size) {
        return open(ValueType::object, [&] { return payloadBuilder_->start_object(size); });
    }
    bool start_array(std::size_t size) {
        return open(ValueType::array, [&] { return payloadBuilder_->start_array(size); });
    }
    bool end_object() {
        return close([&] { return payloadBuilder_->end_object(); });
    }
    bool end_array() {
        return close([&] { return payloadBuilder_->end_array(); });
    }
    bool key(String& name) {
        if (inPayload()) {
            return payloadBuilder_->key(name);
        }
        if (depth_ == 1) {
            current_ = memberNamed(name);
            if (current_ == &payload_) {
                // A repeated member counts once, with its last value, as in a document.
                payloadBuilder_.reset();
                payloadValue_ = alm::JsonType();
                payloadBuilder_.emplace(payloadValue_);
            }
        }
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }

    // The message, or the error of the first member (in reading order) that is missing or of
    // the wrong type.
    FrontEndMessage message() {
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

  private:
    struct Member {
        ValueType type = ValueType::null;  // null also when missing
        alm::JsonType scalar;              // numbers and booleans
        std::string text;                  // strings

        // The value for a conversion: the scalar, or an empty value of the member's type,
        // whose conversion then fails with the text a document's member would give.
        alm::JsonType valueOrStandIn() const {
            return type == ValueType::object || type == ValueType::array ||
                           type == ValueType::string
                       ? alm::JsonType(type)
                       : scalar;
        }
        std::string textOrThrow() && {
            if (type != ValueType::string) {
                return valueOrStandIn().get<std::string>();  // type error 302
            }
            return std::move(text);
        }
    };

    Member* memberNamed(const String& name) {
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

    // The member whose value is being read; null inside other values.
    Member* currentMember() const { return depth_ == 1 ? current_ : nullptr; }
    bool inPayload() const { return payloadBuilder_ && current_ == &payload_ && depth_ >= 1; }

    bool scalar(ValueType type, alm::JsonType value) {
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

    // A scalar of the payload: the builder takes it like the library's own events.
    void payloadValueFrom(alm::JsonType value) {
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

    template <class Forward>
    bool open(ValueType type, const Forward& forward) {
        if (inPayload()) {
            ++depth_;
            return forward();
        }
        if (depth_ == 0) {
            rootType_ = type;
        } else if (Member* member = currentMember()) {
            member->type = type;
            member->text.clear();
        }
        ++depth_;
        return true;
    }

    template <class Forward>
    bool close(const Forward& forward) {
        const bool payload = inPayload();
        --depth_;
        if (payload) {
            forward();
            payloadValueDone();
            return true;
        }
        return valueDone();
    }

    // After a value at the root's level of members, the next key names the next member.
    bool valueDone() {
        if (depth_ == 1) {
            current_ = nullptr;
        }
        return true;
    }
    void payloadValueDone() {
        if (depth_ == 1) {
            payloadBuilder_.reset();
            current_ = nullptr;
        }
    }

    std::size_t depth_ = 0;  // 1: the root object's members
    ValueType rootType_ = ValueType::null;
    Member* current_ = nullptr;
    Member messageId_;
    Member session_;
    Member serviceClass_;
    Member rest_;
    Member serviceCall_;
    Member payload_;  // only marks the member: its value is payloadValue_
    alm::JsonType payloadValue_;
    std::optional<nlohmann::detail::json_sax_dom_parser<alm::JsonType>> payloadBuilder_;
};

alm::JsonTextWriter& beginText() {
    return alm::JsonTextWriter::begin(alm::JsonTextWriter::Errors::replace);
}

}  // namespace

FrontEndMessage readFrontEndMessage(std::string_view text) {
    checkNesting(text);
    // Exactly one value: text after it, a NUL byte included, is a syntax error.
    RequestReader reader;
    alm::parseJsonText(text, reader);
    return reader.message();
}

std::string toCompactText(const alm::JsonType& value) {
    return std::string(compactTextView(value));
}

std::string_view compactTextView(const alm::JsonType& value) {
    return beginText().value(value).text();
}

// Written as the object {"error","messageId","payload"} would be, its members in key order.
std::string_view frontEndMessageResponseText(const FrontEndMessageResponse& response) {
    return beginText()
        .raw(R"({"error":)")
        .string(response.error)
        .raw(R"(,"messageId":)")
        .number(response.messageId)
        .raw(R"(,"payload":)")
        .string(response.payload)
        .raw("}")
        .text();
}

std::string writeFrontEndMessageResponse(const FrontEndMessageResponse& response) {
    return std::string(frontEndMessageResponseText(response));
}

std::string writeFrontEndEvent(const FrontEndEvent& event) {
    // Parsed first: a payload that is not JSON fails before anything is written.
    const alm::JsonType payload = alm::parseJsonText(event.eventPayload);
    return std::string(beginText()
                           .raw(R"({"eventName":)")
                           .string(event.eventName)
                           .raw(R"(,"eventPayload":)")
                           .value(payload)
                           .raw("}")
                           .text());
}

}  // namespace dashboard

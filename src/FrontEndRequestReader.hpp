#pragma once

// The channel's reader of a request text: readFrontEndMessage() hands it to the SAX form of
// alm::parseJsonText() and takes the message from it.
//
// Threads: one reader reads one text, on one thread.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "FrontEndMessages.hpp"
#include "alm/JsonType.hpp"

namespace dashboard {

// Reads a request text as the library's events, keeping only what a FrontEndMessage holds: the
// five named members as plain values and "servicePayload" as a document of its own. No
// document of the whole request is built. Its errors are those of reading the request into a
// document and taking the members out of it, in the same order: the parse first (any error of
// the text), then the root's type, then the members one by one.
class FrontEndRequestReader {
  public:
    using String = alm::JsonType::string_t;
    using ValueType = alm::JsonType::value_t;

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
    FrontEndMessage message();

  private:
    struct Member {
        ValueType type = ValueType::null;  // null also when missing
        alm::JsonType scalar;              // numbers and booleans
        std::string text;                  // strings

        // The value for a conversion: the scalar, or an empty value of the member's type,
        // whose conversion then fails with the text a document's member would give.
        alm::JsonType valueOrStandIn() const;
        std::string textOrThrow() &&;
    };

    Member* memberNamed(const String& name);

    // The member whose value is being read; null inside other values.
    Member* currentMember() const { return depth_ == 1 ? current_ : nullptr; }
    bool inPayload() const { return payloadBuilder_ && current_ == &payload_ && depth_ >= 1; }

    bool scalar(ValueType type, alm::JsonType value);

    // A scalar of the payload: the builder takes it like the library's own events.
    void payloadValueFrom(alm::JsonType value);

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

}  // namespace dashboard

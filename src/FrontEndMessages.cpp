#include "FrontEndMessages.hpp"

#include "FrontEndRequestReader.hpp"
#include "alm/JsonTextWriter.hpp"

namespace dashboard {

namespace {

alm::JsonTextWriter& beginText() {
    return alm::JsonTextWriter::begin(alm::JsonTextWriter::Errors::replace);
}

}  // namespace

FrontEndMessage readFrontEndMessage(std::string_view text) {
    // Exactly one value: text after it, a NUL byte included, is a syntax error, and so is
    // nesting deeper than kMaxRequestNesting.
    FrontEndRequestReader reader;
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
    // The payload goes in as a JSON string, so {"a":1} is written as "{\"a\":1}", whereas
    // writeFrontEndEvent() embeds the parsed value itself.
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

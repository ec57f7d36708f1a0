#pragma once

// One Bayeux message of a browser's frame, read from the frame's text (which has passed the
// JSON check) without building a document: the members the server looks at, as spans of the
// text; and the server's reply texts, built as text around those spans.

#include <forward_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orlix::bridge {

struct BayeuxMessage {
    // The members of a message object; nullopt when `text` is not an object.
    static std::optional<BayeuxMessage> read(std::string_view text);

    BayeuxMessage() = default;
    BayeuxMessage(BayeuxMessage&&) = default;
    BayeuxMessage& operator=(BayeuxMessage&&) = default;
    // A copy's views would still point into the original's decoded strings.
    BayeuxMessage(const BayeuxMessage&) = delete;
    BayeuxMessage& operator=(const BayeuxMessage&) = delete;

    std::string_view text;
    // Decoded strings: views of the text, or of decoded_ when they hold escapes.
    std::optional<std::string_view> channel;
    std::string_view channelText;  // the channel as JSON text, for replies
    std::string_view id;           // JSON text, only when a string or a number
    std::optional<std::string_view> clientId;
    std::optional<std::string_view> data;
    std::optional<std::string_view> ext;
    std::optional<std::string_view> advice;
    std::optional<std::string_view> subscription;
    std::optional<std::string_view> connectionTypes;

    // `{"id":…,"channel":…` — a reply's start, closed by one of the two below.
    std::string replyHead() const;
    // The channel a subscribe or unsubscribe names, when its "subscription" is a string.
    std::optional<std::string> subscriptionChannel() const;
    // The parsed "ext" (an empty object when the message has none or it is not an object).
    nlohmann::json parsedExt() const;

  private:
    std::optional<std::string_view> decode(std::string_view value);

    // Its elements stay put when the message moves; empty (and unallocated) for the common
    // message without escapes.
    std::forward_list<std::string> decoded_;
};

// Closes a reply head as a success, after appending `members` (",\"k\":v" pairs, or empty).
std::string succeeded(std::string head, std::string_view members = {});
// Closes a reply head as a failure with the Bayeux `error` text ("code::message").
std::string failed(std::string head, std::string_view error, std::string_view members = {});

}  // namespace orlix::bridge

/*
 * Reads the members of one message object in a single pass over its JSON text and builds reply
 * texts by splicing the id and channel back in as they came. Most members stay views of the
 * caller's text, which must therefore outlive the message. A reply starts as replyHead(), an
 * object left open, and succeeded() or failed() closes it.
 */
#include "bridge/bayeux/BayeuxMessage.hpp"

#include "bridge/bayeux/JsonText.hpp"

namespace orlix::bridge {

std::optional<BayeuxMessage> BayeuxMessage::read(std::string_view text) {
    if (text.empty() || text.front() != '{') {
        return std::nullopt;
    }
    BayeuxMessage message;
    message.text = text;
    // The last of repeated members wins, as in a parsed document.
    json::forEachMember(text, [&](std::string_view key, std::string_view value) {
        const char first = value.front();
        if (json::keyIs(key, "channel")) {
            message.channel = message.decode(value);
            message.channelText = message.channel ? value : std::string_view();
        } else if (json::keyIs(key, "id")) {
            // The first character is enough to tell the type in checked JSON: true, null, objects
            // and arrays are not echoed, and one of them repeated later clears an earlier id.
            const bool scalarId = first == '"' || first == '-' || (first >= '0' && first <= '9');
            message.id = scalarId ? value : std::string_view();
        } else if (json::keyIs(key, "clientId")) {
            message.clientId = message.decode(value);
        } else if (json::keyIs(key, "data")) {
            message.data = value;
        } else if (json::keyIs(key, "ext")) {
            message.ext = value;
        } else if (json::keyIs(key, "advice")) {
            message.advice = value;
        } else if (json::keyIs(key, "subscription")) {
            message.subscription = value;
        } else if (json::keyIs(key, "supportedConnectionTypes")) {
            message.connectionTypes = value;
        }
    });
    return message;
}

std::optional<std::string_view> BayeuxMessage::decode(std::string_view value) {
    // Without a backslash the bytes between the quotes are the string itself: "/a" with its quotes
    // is 4 bytes, and substr(1, 2) gives /a with no allocation.
    if (value.size() >= 2 && value.front() == '"' && value.find('\\') == std::string_view::npos) {
        return value.substr(1, value.size() - 2);
    }
    auto decoded = json::stringOf(value);
    if (!decoded) {
        return std::nullopt;
    }
    // The view refers to the new list node, which later insertions do not move, so views decoded
    // earlier stay valid.
    return decoded_.emplace_front(std::move(*decoded));
}

nlohmann::json BayeuxMessage::parsedExt() const {
    // With exceptions off, a failed parse gives a discarded value, which is no object and so ends
    // as the empty one.
    auto parsed = ext ? nlohmann::json::parse(*ext, nullptr, false) : nlohmann::json::object();
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

std::optional<std::string> BayeuxMessage::subscriptionChannel() const {
    return subscription ? json::stringOf(*subscription) : std::nullopt;
}

std::string BayeuxMessage::replyHead() const {
    std::string head;
    // Room for what a reply adds to its head ("successful", a clientId, an error), so that it
    // is built in one allocation.
    head.reserve(id.size() + channelText.size() + 96);
    head += '{';
    if (!id.empty()) {
        head += R"("id":)";
        head += id;
        head += ',';
    }
    if (!channelText.empty()) {
        head += R"("channel":)";
        head += channelText;
    } else if (head.back() == ',') {
        // An id without a channel leaves a trailing comma: {"id":7, becomes {"id":7 so that
        // separate() adds exactly one.
        head.pop_back();
    }
    return head;
}

namespace {

// Separates the next member from the head's last one (a head may be a bare "{").
void separate(std::string& head) {
    if (head.back() != '{') {
        head += ',';
    }
}

}  // namespace

std::string succeeded(std::string head, std::string_view members) {
    separate(head);
    head += R"("successful":true)";
    head += members;
    head += '}';
    return head;
}

// `error` goes between the quotes unescaped, so it must hold no quote, backslash or control
// character.
std::string failed(std::string head, std::string_view error, std::string_view members) {
    separate(head);
    head += R"("successful":false,"error":")";
    head += error;
    head += '"';
    head += members;
    head += '}';
    return head;
}

}  // namespace orlix::bridge

/*
 * Builds a small error reply in place of one that exceeds the bound, and only for a message on the
 * reply channel whose data has a readable id. The id and the time of publication are carried over
 * from the large reply.
 */
#include "bridge/dashboard/TooLargeReply.hpp"

#include <nlohmann/json.hpp>

#include "bridge/bayeux/BayeuxMessage.hpp"
#include "bridge/bayeux/BusBridge.hpp"
#include "bridge/bayeux/JsonText.hpp"
#include "bridge/bayeux/TimeSync.hpp"

namespace orlix::bridge {

namespace {

// The host's time of the original publication, which the stand-in keeps.
std::int64_t publishedOf(const BayeuxMessage& message) {
    const auto ext = message.parsedExt();
    const auto published = ext.find("published");
    // A missing or non-integer time falls back to the host's present time.
    return published != ext.end() && published->is_number_integer() ? published->get<std::int64_t>()
                                                                    : hostTimeMs();
}

}  // namespace

std::optional<std::string> tooLargeReplyError(std::string_view replyChannel,
                                              std::string_view message, std::size_t bound) {
    const auto read = BayeuxMessage::read(message);
    if (!read || read->channel != replyChannel || !read->data) {
        return std::nullopt;
    }
    // The id as the reply wrote it, so that the page matches it exactly as it would have.
    const auto id = json::flatMember(*read->data, "messageId");
    if (!id || !json::messageIdOf(*id)) {
        return std::nullopt;
    }
    const nlohmann::json error = {
        {"what", "The reply was too large to send to the page: " + std::to_string(message.size()) +
                     " bytes, more than the " + std::to_string(bound) +
                     " bytes that may wait for a page"}};
    // The error object is dumped twice: first to text, then as a JSON string with its quotes
    // escaped, because the member holds text and not an object. The id goes in raw, so a quoted id
    // stays quoted.
    const std::string reply = R"({"error":)" + nlohmann::json(error.dump()).dump() +
                              R"(,"messageId":)" + std::string(*id) + R"(,"payload":""})";
    return BusBridge::makeMessage(std::string(replyChannel),
                                  std::make_shared<const connector::common::DataBuffer>(reply),
                                  publishedOf(*read));
}

}  // namespace orlix::bridge

#pragma once

// What a page gets instead of a dashboard reply too large ever to be sent to it: an error
// reply of the module's own shape ("error": an error object's text, its "messageId", an
// empty "payload"), saying how large the reply was against the bound, so that the page's
// request fails instead of the page being cut off (and cut off again at every retry).
//
// Pure: safe on any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orlix::bridge {

// The Bayeux message that stands in for `message` (one on `replyChannel`, whose data is a
// reply with a "messageId"), which is larger than `bound`; nullopt for any other message.
std::optional<std::string> tooLargeReplyError(std::string_view replyChannel,
                                              std::string_view message, std::size_t bound);

}  // namespace orlix::bridge

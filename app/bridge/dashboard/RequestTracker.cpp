#include "bridge/dashboard/RequestTracker.hpp"

#include "bridge/bayeux/JsonText.hpp"
#include "bridge/dashboard/TooLargeReply.hpp"

namespace orlix::bridge {

namespace {

// An operation whose "operationResult" never comes stops counting against its page then.
constexpr auto kOperationLifetime = std::chrono::hours(1);

struct RequestKey {
    std::uint64_t messageId = 0;  // 0: none to route by
    bool operation = false;       // "REST": false
};

// The "messageId" of a request on the publish channel, as the request channel reads it (0
// when there is none: the module then answers nothing, or with id 0), and whether it starts
// an operation.
RequestKey requestKeyOf(std::string_view data) {
    RequestKey key;
    if (data.empty() || data.front() != '{') {
        return key;
    }
    json::forEachMember(data, [&](std::string_view name, std::string_view value) {
        if (json::keyIs(name, "messageId")) {
            key.messageId = json::messageIdOf(value).value_or(0);
        } else if (json::keyIs(name, "REST")) {
            key.operation = value == "false";
        }
    });
    return key;
}

// The "messageId" of a reply, found by a bounded scan of its flat object.
std::optional<std::uint64_t> repliedRequestOf(std::string_view reply) {
    const auto id = json::flatMember(reply, "messageId");
    return id ? json::messageIdOf(*id) : std::nullopt;
}

// The "messageId" of an "operationResult" event, which ends the operation of that request.
std::optional<std::uint64_t> endedOperationOf(std::string_view event) {
    if (event.empty() || json::check(event) != json::Verdict::Ok ||
        event[json::detail::skipSpace(event, 0)] != '{') {
        return std::nullopt;
    }
    event = event.substr(json::detail::skipSpace(event, 0));
    bool isResult = false;
    std::optional<std::uint64_t> id;
    json::forEachMember(event, [&](std::string_view key, std::string_view value) {
        if (json::keyIs(key, "eventName")) {
            isResult = json::stringOf(value) == "operationResult";
        } else if (json::keyIs(key, "eventPayload") && value.front() == '{') {
            json::forEachMember(value, [&](std::string_view inner, std::string_view member) {
                if (json::keyIs(inner, "messageId")) {
                    id = json::messageIdOf(member);
                }
            });
        }
    });
    return isResult ? id : std::nullopt;
}

}  // namespace

RequestTracker::RequestTracker(std::string replyChannel, std::string eventChannel, Limits limits)
    : replyChannel_(std::move(replyChannel))
    , eventChannel_(std::move(eventChannel))
    , requests_({limits.requestsPerPage, limits.requestLifetime, limits.requestPatience,
                 ReplyRouter::WhenFull::ReplaceOldest})
    , operations_({limits.operationsPerPage, kOperationLifetime, kOperationLifetime,
                   ReplyRouter::WhenFull::Refuse}) {}

std::optional<std::string_view> RequestTracker::admit(const BusSubscriber* page,
                                                      std::string_view data) {
    const auto request = requestKeyOf(data);
    if (request.messageId == 0) {
        return std::nullopt;
    }
    if (request.operation && !operations_.remember(page, request.messageId)) {
        return "429::Too many operations in flight";
    }
    requests_.remember(page, request.messageId);
    return std::nullopt;
}

std::size_t RequestTracker::waiting(const BusSubscriber* page) {
    return requests_.waiting(page);
}

void RequestTracker::forget(const BusSubscriber* page) {
    requests_.forget(page);
    operations_.forget(page);
}

std::optional<std::string> RequestTracker::standIn(std::string_view message, std::size_t bound) {
    return tooLargeReplyError(replyChannel_, message, bound);
}

PublicationRouter::Note RequestTracker::read(std::string_view channel,
                                             std::string_view data) const {
    if (channel == replyChannel_) {
        return repliedRequestOf(data);
    }
    if (channel == eventChannel_) {
        return endedOperationOf(data);
    }
    return std::nullopt;
}

PublicationRouter::Recipients RequestTracker::recipients(std::string_view channel, Note note) {
    if (channel == eventChannel_) {
        // Events go to every page; the result is its operation's page's own.
        return {nullptr, note && *note != 0 ? operations_.take(*note) : nullptr};
    }
    if (channel != replyChannel_ || !note) {
        return {};
    }
    // Id 0 is what the reply to a request that no handler took carries: no page can be told
    // from it, but some page's request was answered.
    if (*note == 0) {
        requests_.creditUnroutedReply();
        return {};
    }
    const auto* asker = requests_.take(*note);
    return {asker, asker};
}

}  // namespace orlix::bridge

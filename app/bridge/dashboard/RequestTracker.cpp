#include "bridge/dashboard/RequestTracker.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "bridge/BridgeMetrics.hpp"
#include "bridge/DashboardSessions.hpp"
#include "bridge/bayeux/JsonText.hpp"
#include "bridge/bayeux/TimeSync.hpp"
#include "bridge/dashboard/TooLargeReply.hpp"

namespace orlix::bridge {

namespace {

// An operation whose "operationResult" never comes stops counting against its page then.
constexpr auto kOperationLifetime = std::chrono::hours(1);
// Questions whose first answer is awaited: far more than a host script has open at once (its
// futures time out after a minute), 64 KiB at most.
constexpr std::size_t kQuestionsKept = 65536;
// The service classes the module serves: a request for any other is answered with id 0.
constexpr std::string_view kServedClasses[] = {
    "UiService",       "UiConfiguration",  "ProjectFactory",
    "ProjectObserver", "ProjectService",   "ArtifactService",
    "ResultService",   "ExecutionService", "ConfigurationService",
    "ReportService"};

struct RequestKey {
    std::uint64_t messageId = 0;   // 0: none to route by
    bool operation = false;        // "REST": false
    std::string_view serviceCall;  // raw values, as the request wrote them
    std::string_view serviceClass;
    std::string_view session;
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
        } else if (json::keyIs(name, "serviceCall")) {
            key.serviceCall = value;
        } else if (json::keyIs(name, "serviceClass")) {
            key.serviceClass = value;
        } else if (json::keyIs(name, "session")) {
            key.session = value;
        }
    });
    return key;
}

// The text of a raw string value, decoded only when it has escapes ("" for a value that is no
// string).
std::string_view stringText(std::string_view value, std::string& decoded) {
    if (value.size() >= 2 && value.front() == '"' && value.find('\\') == std::string_view::npos) {
        return value.substr(1, value.size() - 2);
    }
    decoded = json::stringOf(value).value_or("");
    return decoded;
}

// The question number a message's ext names: a positive integer, else nullopt.
std::optional<std::uint64_t> questionOf(std::optional<std::string_view> ext) {
    if (!ext || ext->empty() || ext->front() != '{') {
        return std::nullopt;
    }
    std::optional<std::uint64_t> number;
    json::forEachMember(*ext, [&](std::string_view name, std::string_view value) {
        if (!json::keyIs(name, "question")) {
            return;
        }
        std::uint64_t read = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), read);
        number = error == std::errc() && end == value.data() + value.size() && read > 0
                     ? std::optional(read)
                     : std::nullopt;
    });
    return number;
}

bool isServedClass(std::string_view serviceClass) {
    return std::find(std::begin(kServedClasses), std::end(kServedClasses), serviceClass) !=
           std::end(kServedClasses);
}

// Whether a reply's "error" member says that the call failed: an error text or object, not
// an empty text or null.
bool isErrorReply(std::string_view reply) {
    const auto error = json::flatMember(reply, "error");
    return error && *error != "\"\"" && *error != "null";
}

// The "messageId" of a reply, found by a bounded scan of its flat object.
PublicationRouter::Note repliedRequestOf(std::string_view reply) {
    const auto member = json::flatMember(reply, "messageId");
    const auto id = member ? json::messageIdOf(*member) : std::nullopt;
    if (!id) {
        return std::nullopt;
    }
    return PublicationRouter::Reading{*id, isErrorReply(reply)};
}

// The "messageId" of an "operationResult" event, which ends the operation of that request; or
// that the event is a question to the pages.
PublicationRouter::Note eventNoteOf(std::string_view event) {
    if (event.empty() || json::check(event) != json::Verdict::Ok ||
        event[json::detail::skipSpace(event, 0)] != '{') {
        return std::nullopt;
    }
    event = event.substr(json::detail::skipSpace(event, 0));
    bool isResult = false;
    bool isQuestion = false;
    bool failed = false;
    std::optional<std::uint64_t> id;
    json::forEachMember(event, [&](std::string_view key, std::string_view value) {
        if (json::keyIs(key, "eventName")) {
            const auto name = json::stringOf(value);
            isResult = name == "operationResult";
            isQuestion = name == "executeAction" || name == "getState";
        } else if (json::keyIs(key, "eventPayload") && value.front() == '{') {
            json::forEachMember(value, [&](std::string_view inner, std::string_view member) {
                if (json::keyIs(inner, "messageId")) {
                    id = json::messageIdOf(member);
                } else if (json::keyIs(inner, "error")) {
                    failed = member != "null";
                }
            });
        }
    });
    if (isQuestion) {
        return PublicationRouter::Reading{.id = 0, .failed = false, .question = true};
    }
    if (!isResult || !id) {
        return std::nullopt;
    }
    return PublicationRouter::Reading{*id, failed};
}

}  // namespace

RequestTracker::RequestTracker(std::string replyChannel, std::string eventChannel, Limits limits,
                               std::shared_ptr<BridgeMetrics> metrics,
                               std::shared_ptr<const DashboardSessions> sessions)
    : replyChannel_(std::move(replyChannel))
    , eventChannel_(std::move(eventChannel))
    , requests_({limits.requestsPerPage, limits.requestLifetime, limits.requestPatience,
                 ReplyRouter::WhenFull::ReplaceOldest})
    , operations_({limits.operationsPerPage, kOperationLifetime, kOperationLifetime,
                   ReplyRouter::WhenFull::Refuse})
    , metrics_(std::move(metrics))
    , sessions_(std::move(sessions))
    , questions_(kQuestionsKept) {}

RequestGate::Admission RequestTracker::admit(const PageSession* page, std::string_view data,
                                             std::optional<std::string_view> ext) {
    const auto request = requestKeyOf(data);
    std::string decoded;
    if (const auto question = questionOf(ext);
        question && stringText(request.serviceCall, decoded) == "frontEndUiEvent" &&
        !questions_.takeAnswer(*question)) {
        return {.refusal = std::nullopt, .answer = answerHeldBack(request.messageId)};
    }
    if (request.messageId == 0) {
        return {};
    }
    if (request.operation && !operations_.remember(page, request.messageId)) {
        return {.refusal = "429::Too many operations in flight", .answer = std::nullopt};
    }
    std::string sessionText;
    const std::string_view session = stringText(request.session, sessionText);
    std::string className;
    const bool unclaimed =
        !isServedClass(stringText(request.serviceClass, className)) || !sessions_->isOpen(session);
    requests_.remember(page, request.messageId,
                       metrics_->serviceCallLabel(stringText(request.serviceCall, decoded)),
                       unclaimed);
    if (!session.empty()) {
        sessionOf_[page] = std::hash<std::string_view>()(session);
    }
    return {};
}

std::string RequestTracker::answerHeldBack(std::uint64_t messageId) const {
    // What the host answers a "frontEndUiEvent" it takes.
    const std::string reply = R"({"error":"","messageId":)" + std::to_string(messageId) +
                              R"(,"payload":"{\"result\":null}"})";
    return BusBridge::makeMessage(
        replyChannel_, std::make_shared<const connector::common::DataBuffer>(reply), hostTimeMs());
}

std::size_t RequestTracker::dashboardSessions() const {
    std::unordered_set<std::size_t> distinct;
    for (const auto& [page, session] : sessionOf_) {
        distinct.insert(session);
    }
    return distinct.size();
}

std::size_t RequestTracker::waiting(const PageSession* page) {
    return requests_.waiting(page);
}

void RequestTracker::forget(const PageSession* page) {
    requests_.forget(page);
    operations_.forget(page);
    sessionOf_.erase(page);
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
        return eventNoteOf(data);
    }
    return std::nullopt;
}

PublicationRouter::Recipients RequestTracker::recipients(std::string_view channel, Note note) {
    if (channel == eventChannel_) {
        // Events go to every page; the result is its operation's page's own.
        if (note && note->question) {
            return {.only = nullptr, .owner = nullptr, .question = questions_.ask()};
        }
        if (!note || note->id == 0) {
            return {};
        }
        const auto operation = operations_.take(note->id);
        if (operation.known) {
            metrics_->operationEnded(note->failed);
        }
        return {nullptr, operation.page};
    }
    if (channel != replyChannel_ || !note) {
        return {};
    }
    // Id 0 is what the reply to a request that no handler took carries: it is taken for the
    // oldest such request, whichever page made it; with none, it goes to every page.
    const auto taken = note->id == 0 ? requests_.takeUnclaimed() : requests_.take(note->id);
    if (taken.page != nullptr && taken.made != ReplyRouter::Clock::time_point()) {
        // The page's session queues the reply for its socket as soon as this returns.
        metrics_->requestAnswered(taken.tag, note->failed, ReplyRouter::Clock::now() - taken.made);
    }
    return {taken.page, taken.page};
}

}  // namespace orlix::bridge

#include "bridge/dashboard/ViewScope.hpp"

#include <nlohmann/json.hpp>

#include "alm/CallDeclarations.hpp"
#include "bridge/BridgeSettings.hpp"

namespace orlix::bridge {

namespace {

using alm::CallScope;
using alm::DeclaredCall;

// The module's own services: the calls a view needs to show its layouts and follow a
// project's events. Writing into the host's log, the layout file's choice (a path on the
// host), answers to the host's questions and cancellations are for full pages.
constexpr DeclaredCall kUiConfigurationCalls[] = {
    {"getLayout", CallScope::View},       // for a granted layout only
    {"getLayoutNames", CallScope::View},  // its reply cut to the granted layouts
    {"getLayoutConfigFile", CallScope::Full},
    {"setLayoutConfigFile", CallScope::Full},
};
constexpr DeclaredCall kUiServiceCalls[] = {
    {"subscribeToProjectEvents", CallScope::View}, {"unsubscribeToProjectEvents", CallScope::View},
    {"getAnalysisOptions", CallScope::View},       {"logFrontEndMessage", CallScope::Full},
    {"frontEndUiEvent", CallScope::Full},          {"cancelOperations", CallScope::Full},
};
constexpr alm::DeclaredService kModuleServices[] = {
    {"UiConfiguration", kUiConfigurationCalls},
    {"UiService", kUiServiceCalls},
};

constexpr std::string_view kMetaPrefix = "/meta/";

ViewScope::Decision refused(std::string reason) {
    return {false, std::move(reason)};
}

std::string jsonText(std::string_view text) {
    return nlohmann::json(std::string(text)).dump();
}

bool isUiConfiguration(std::string_view serviceClass, std::string_view call,
                       std::string_view wanted) {
    return serviceClass == "UiConfiguration" && call == wanted;
}

}  // namespace

std::span<const alm::DeclaredService> moduleServices() {
    return kModuleServices;
}

bool isModuleViewCall(std::string_view serviceClass, std::string_view serviceCall) {
    return alm::isViewCallIn(kModuleServices, serviceClass, serviceCall);
}

ViewScope::ViewScope(bool view, std::set<std::string, std::less<>> layouts)
    : view_(view), layouts_(std::move(layouts)) {}

ViewScope ViewScope::full() {
    return ViewScope(false, {});
}

ViewScope ViewScope::view(const std::vector<std::string>& layouts) {
    return ViewScope(true, {layouts.begin(), layouts.end()});
}

bool ViewScope::showsLayout(std::string_view name) const {
    return layouts_.empty() || layouts_.contains(name);
}

ViewScope::Decision ViewScope::maySubscribe(std::string_view channel) const {
    if (!view_ || channel == kPublishChannel || channel == kReplyChannel) {
        return {};
    }
    return refused("A view link may not subscribe to " + std::string(channel) + ".");
}

ViewScope::Decision ViewScope::mayPublish(std::string_view channel, std::string_view data) const {
    if (!view_ || channel.starts_with(kMetaPrefix)) {
        return {};
    }
    if (channel != kPublishChannel) {
        return refused("A view link may publish only requests, on " + std::string(kPublishChannel) +
                       ".");
    }
    const auto request = nlohmann::json::parse(data, nullptr, false);
    const auto textOf = [&](const char* key) -> std::string {
        const auto found = request.is_object() ? request.find(key) : request.end();
        return found != request.end() && found->is_string() ? found->get<std::string>() : "";
    };
    const std::string serviceClass = textOf("serviceClass");
    const std::string serviceCall = textOf("serviceCall");
    if (serviceClass.empty() || serviceCall.empty()) {
        return refused("A view link's request must name its serviceClass and serviceCall.");
    }
    nlohmann::json payload;
    if (const auto found = request.find("servicePayload"); found != request.end()) {
        // The module takes the payload as an object, or as the text of one.
        payload = found->is_string()
                      ? nlohmann::json::parse(found->get<std::string>(), nullptr, false)
                      : *found;
    }
    return mayCall(serviceClass, serviceCall, payload);
}

ViewScope::Decision ViewScope::mayCall(std::string_view serviceClass, std::string_view serviceCall,
                                       const nlohmann::json& payload) const {
    if (!view_) {
        return {};
    }
    if (!isModuleViewCall(serviceClass, serviceCall) &&
        !alm::isViewCall(serviceClass, serviceCall)) {
        return refused("A view link may not call " + std::string(serviceClass) + "." +
                       std::string(serviceCall) + ": it may only watch the dashboard.");
    }
    if (isUiConfiguration(serviceClass, serviceCall, "getLayout")) {
        const auto name = payload.is_object() ? payload.find("layoutName") : payload.end();
        if (name == payload.end() || !name->is_string()) {
            return refused("A view link's getLayout must name its layoutName.");
        }
        if (!showsLayout(name->get<std::string>())) {
            return refused("This view link does not show the layout " +
                           jsonText(name->get<std::string>()) + ".");
        }
    }
    return {};
}

std::optional<std::string> ViewScope::filteredReply(std::string_view serviceClass,
                                                    std::string_view serviceCall,
                                                    std::string_view replyData) const {
    if (!view_ || layouts_.empty() ||
        !isUiConfiguration(serviceClass, serviceCall, "getLayoutNames")) {
        return std::nullopt;
    }
    auto reply = nlohmann::json::parse(replyData, nullptr, false);
    const auto payload = reply.is_object() ? reply.find("payload") : reply.end();
    if (payload == reply.end() || !payload->is_string()) {
        return std::nullopt;  // an error reply: nothing listed
    }
    auto answer = nlohmann::json::parse(payload->get<std::string>(), nullptr, false);
    const auto result = answer.is_object() ? answer.find("result") : answer.end();
    if (result == answer.end() || !result->is_array()) {
        return std::nullopt;
    }
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& name : *result) {
        if (name.is_string() && showsLayout(name.get<std::string>())) {
            kept.push_back(name);
        }
    }
    *result = std::move(kept);
    *payload = answer.dump();
    return reply.dump();
}

std::optional<std::string> ViewScope::refusalReply(std::string_view requestData,
                                                   std::string_view reason) {
    const auto request = nlohmann::json::parse(requestData, nullptr, false);
    const auto id = request.is_object() ? request.find("messageId") : request.end();
    if (id == request.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0) {
        return std::nullopt;
    }
    const nlohmann::json error = {{"what", std::string(reason)}};
    return R"({"error":)" + nlohmann::json(error.dump()).dump() + R"(,"messageId":)" + id->dump() +
           R"(,"payload":""})";
}

}  // namespace orlix::bridge

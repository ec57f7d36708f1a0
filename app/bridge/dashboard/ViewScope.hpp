#pragma once

// What a page may do, by the token it came with: a page of the full token everything the
// access rules allow (AccessPolicy); a page of a view grant only what watching needs. The
// bridge asks it before a page's subscription or publication goes on, and answers a refused
// request itself with an error reply (refusalReply), so that it never reaches the module.
//
// A view page may subscribe to the front-end event channel and the reply channel, and publish
// requests on the event channel whose call is declared for views: the host's services declare
// theirs beside their code (alm/CallDeclarations.hpp); the module's own calls are declared
// here. Of the module's layout calls, "getLayout" is allowed for a granted layout only, and
// "getLayoutNames"' reply is cut to the granted layouts (filteredReply). Host questions
// ("executeAction", "getState") go to full pages only, and a view page's answers are refused.
//
// Pure: no sockets, no server; safe on any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alm/CallDeclarations.hpp"

namespace orlix::bridge {

class ViewScope {
  public:
    struct Decision {
        bool allowed = true;
        std::string reason;  // why not, for the page; empty when allowed

        explicit operator bool() const { return allowed; }
    };

    // A page of the full token.
    static ViewScope full();
    // A page of a view grant that shows `layouts` (none: every layout).
    static ViewScope view(const std::vector<std::string>& layouts);

    bool isView() const { return view_; }
    // Whether the host's questions may go to the page, and its answers to the host.
    bool answersQuestions() const { return !view_; }

    Decision maySubscribe(std::string_view channel) const;
    // `data`: the publication's data as the page sent it (on the event channel, a request).
    Decision mayPublish(std::string_view channel, std::string_view data) const;
    // A request, its "servicePayload" parsed (null when it had none).
    Decision mayCall(std::string_view serviceClass, std::string_view serviceCall,
                     const nlohmann::json& payload) const;

    // What the page gets in place of `replyData` (a reply on the reply channel to its call
    // `serviceClass`.`serviceCall`): "getLayoutNames"' list without the layouts not granted.
    // None: the reply goes as it is.
    std::optional<std::string> filteredReply(std::string_view serviceClass,
                                             std::string_view serviceCall,
                                             std::string_view replyData) const;

    // The reply data (the module's shape: "error", "messageId", "payload") that answers the
    // request `requestData` with `reason`; none when the request carries no "messageId" (the
    // page awaits no reply then).
    static std::optional<std::string> refusalReply(std::string_view requestData,
                                                   std::string_view reason);

  private:
    ViewScope(bool view, std::set<std::string, std::less<>> layouts);

    bool showsLayout(std::string_view name) const;

    bool view_ = false;
    std::set<std::string, std::less<>> layouts_;  // empty: every layout
};

// Whether the module's own call `serviceClass`.`serviceCall` is declared for views.
bool isModuleViewCall(std::string_view serviceClass, std::string_view serviceCall);
// The module's own services with their declared calls.
std::span<const alm::DeclaredService> moduleServices();

}  // namespace orlix::bridge

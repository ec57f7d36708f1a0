// The scope decision: every call of the demo services and of the module, and every channel the
// page uses, for a page of the full token and one of a view grant; the layout argument of the
// module's layout calls, getLayoutNames' reply, and the error reply a refused request gets.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/dashboard/ViewScope.hpp"

namespace orlix::bridge {
namespace {

struct Call {
    const char* serviceClass;
    const char* serviceCall;
    bool view;  // allowed for a view page
};

// Every call the demo services and the module answer (docs/services.md, the module's tables).
constexpr Call kEveryCall[] = {
    {"ProjectFactory", "openProject", false},
    {"ProjectFactory", "closeProject", false},
    {"ProjectFactory", "getOpenProjects", true},
    {"ProjectObserver", "getOpenProjects", true},
    {"ProjectObserver", "isProjectOpen", true},
    {"ProjectService", "getProjectInfo", true},
    {"ProjectService", "setProjectName", false},
    {"ProjectService", "getJournal", true},
    {"ArtifactService", "getArtifacts", true},
    {"ArtifactService", "getArtifact", true},
    {"ArtifactService", "addArtifact", false},
    {"ArtifactService", "removeArtifact", false},
    {"ResultService", "getResults", true},
    {"ResultService", "getMetrics", true},
    {"ResultService", "setMetric", false},
    {"ExecutionService", "runAnalysis", false},
    {"ExecutionService", "getRunningAnalyses", true},
    {"ExecutionService", "getAnalysisRuns", true},
    {"ConfigurationService", "getConfiguration", true},
    {"ConfigurationService", "getConfigurationValue", true},
    {"ConfigurationService", "setConfigurationValue", false},
    {"ConfigurationService", "getEditableLayout", false},
    {"ConfigurationService", "saveLayout", false},
    {"ReportService", "getReports", true},
    {"ReportService", "generateReport", false},
    {"UiConfiguration", "getLayout", true},
    {"UiConfiguration", "getLayoutNames", true},
    {"UiConfiguration", "getLayoutConfigFile", false},
    {"UiConfiguration", "setLayoutConfigFile", false},
    {"UiService", "subscribeToProjectEvents", true},
    {"UiService", "unsubscribeToProjectEvents", true},
    {"UiService", "getAnalysisOptions", true},
    {"UiService", "logFrontEndMessage", false},
    {"UiService", "frontEndUiEvent", false},
    {"UiService", "cancelOperations", false},
    // Not declared anywhere: never a view's.
    {"ExecutionService", "getSomethingNew", false},
    {"NoSuchService", "getLayout", false},
};

std::string requestText(const char* serviceClass, const char* serviceCall,
                        nlohmann::json payload = {{"projectPath", "/p"},
                                                  {"layoutName", "Quality"}}) {
    return nlohmann::json{{"messageId", 7},
                          {"session", "s"},
                          {"serviceClass", serviceClass},
                          {"serviceCall", serviceCall},
                          {"REST", true},
                          {"servicePayload", std::move(payload)}}
        .dump();
}

const ViewScope kFull = ViewScope::full();
const ViewScope kView = ViewScope::view({"Quality", "Overview"});

TEST(ViewScope, EveryCallIsAllowedOrRefusedAsDeclared) {
    for (const auto& call : kEveryCall) {
        SCOPED_TRACE(std::string(call.serviceClass) + "." + call.serviceCall);
        const auto request = requestText(call.serviceClass, call.serviceCall);
        EXPECT_TRUE(kFull.mayPublish("/DashboardUiService/FrontEndEvent", request));
        const auto decision = kView.mayPublish("/DashboardUiService/FrontEndEvent", request);
        EXPECT_EQ(decision.allowed, call.view);
        if (!call.view) {
            EXPECT_NE(decision.reason.find(std::string(call.serviceClass) + "." + call.serviceCall),
                      std::string::npos)
                << decision.reason;
        }
    }
}

TEST(ViewScope, EveryChannelThePageUsesIsAllowedOrRefused) {
    struct Channel {
        const char* name;
        bool viewSubscribes;
        bool viewPublishes;  // a request that is allowed, published there
    };
    const Channel channels[] = {
        {"/meta/handshake", false, true},
        {"/meta/connect", false, true},
        {"/meta/subscribe", false, true},
        {"/meta/unsubscribe", false, true},
        {"/meta/disconnect", false, true},
        {"/DashboardUiService/FrontEndEvent", true, true},
        {"/DashboardUiService/FrontEndResponse", true, false},
        {"/DashboardUiService/Other", false, false},
    };
    const auto allowed = requestText("ArtifactService", "getArtifacts");
    for (const auto& channel : channels) {
        SCOPED_TRACE(channel.name);
        EXPECT_TRUE(kFull.maySubscribe(channel.name));
        EXPECT_TRUE(kFull.mayPublish(channel.name, allowed));
        EXPECT_EQ(kView.maySubscribe(channel.name).allowed, channel.viewSubscribes);
        EXPECT_EQ(kView.mayPublish(channel.name, allowed).allowed, channel.viewPublishes);
    }
    EXPECT_TRUE(kFull.answersQuestions());
    EXPECT_FALSE(kView.answersQuestions());
}

TEST(ViewScope, TheModulesLayoutCallsKeepToTheGrantedLayouts) {
    const auto getLayout = [](const ViewScope& scope, nlohmann::json payload) {
        return scope.mayPublish("/DashboardUiService/FrontEndEvent",
                                requestText("UiConfiguration", "getLayout", std::move(payload)));
    };
    EXPECT_TRUE(getLayout(kView, {{"layoutName", "Overview"}, {"locale", ""}}));
    const auto other = getLayout(kView, {{"layoutName", "Secret"}, {"locale", ""}});
    EXPECT_FALSE(other);
    EXPECT_NE(other.reason.find("\"Secret\""), std::string::npos) << other.reason;
    EXPECT_FALSE(getLayout(kView, {{"projectPath", "/p"}}));
    EXPECT_FALSE(getLayout(kView, {{"layoutName", 3}}));
    // The payload as the text of an object reads the same.
    EXPECT_FALSE(getLayout(kView, nlohmann::json(R"({"layoutName":"Secret"})")));
    EXPECT_TRUE(getLayout(kFull, {{"layoutName", "Secret"}}));
    EXPECT_TRUE(getLayout(ViewScope::view({}), {{"layoutName", "Secret"}}));
    // A request that names no call is no request a view may make.
    EXPECT_FALSE(kView.mayPublish("/DashboardUiService/FrontEndEvent", R"({"messageId":1})"));
    EXPECT_FALSE(kView.mayPublish("/DashboardUiService/FrontEndEvent", "not json"));
}

TEST(ViewScope, GetLayoutNamesListsOnlyTheGrantedLayouts) {
    const std::string reply =
        R"({"error":"","messageId":9,"payload":"{\"result\":[\"Quality\",\"Secret\",\"Overview\"]}"})";
    const auto filtered = kView.filteredReply("UiConfiguration", "getLayoutNames", reply);
    ASSERT_TRUE(filtered);
    const auto parsed = nlohmann::json::parse(*filtered);
    EXPECT_EQ(parsed.at("messageId"), 9);
    EXPECT_EQ(parsed.at("error"), "");
    EXPECT_EQ(nlohmann::json::parse(parsed.at("payload").get<std::string>()).at("result"),
              (nlohmann::json{"Quality", "Overview"}));
    EXPECT_FALSE(kFull.filteredReply("UiConfiguration", "getLayoutNames", reply));
    EXPECT_FALSE(ViewScope::view({}).filteredReply("UiConfiguration", "getLayoutNames", reply));
    EXPECT_FALSE(kView.filteredReply("ArtifactService", "getArtifacts", reply));
    const std::string error = R"({"error":"{\"what\":\"x\"}","messageId":9,"payload":""})";
    EXPECT_FALSE(kView.filteredReply("UiConfiguration", "getLayoutNames", error));
}

TEST(ViewScope, ARefusedRequestGetsAnErrorReplyWithItsMessageId) {
    const auto request = requestText("ExecutionService", "runAnalysis");
    const auto decision = kView.mayPublish("/DashboardUiService/FrontEndEvent", request);
    const auto reply = ViewScope::refusalReply(request, decision.reason);
    ASSERT_TRUE(reply);
    const auto parsed = nlohmann::json::parse(*reply);
    EXPECT_EQ(parsed.at("messageId"), 7);
    EXPECT_EQ(parsed.at("payload"), "");
    EXPECT_EQ(nlohmann::json::parse(parsed.at("error").get<std::string>()).at("what"),
              decision.reason);
    EXPECT_FALSE(ViewScope::refusalReply(R"({"serviceClass":"UiService"})", "no id"));
    EXPECT_FALSE(ViewScope::refusalReply("not json", "no id"));
}

}  // namespace
}  // namespace orlix::bridge

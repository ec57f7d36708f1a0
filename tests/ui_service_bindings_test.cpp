// The host class dashboard.internal.UiService as host code calls it, through the class
// system's invocation API: what its "char" inputs accept.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fl/i18n/Unicode.hpp"
#include "mi/COSUiService.hpp"
#include "ocos/Errors.hpp"
#include "ocos/Package.hpp"
#include "ocos/invoke/Invoke.hpp"
#include "support/HostTest.hpp"

namespace {

namespace inv = ocos::invoke;
using ocos::ArrayPtr;

const std::string analysisOptions =
    R"({"projectPath":"/p","artifactId":"a","artifactClass":"model"})";

ArrayPtr text(const std::string& utf8) {
    return ArrayPtr(oxCreateString_UTF8(std::string_view(utf8)));
}

// The host error `call` raises as "identifier: text", or what happened instead.
std::string outcomeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ocos::ClassSystemException& e) {
        return e.GetID() + ": " + e.what();
    } catch (const std::exception& e) {
        return std::string("another error: ") + e.what();
    }
    return "accepted";
}

class UiServiceBindingsTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        dashboard::mi::registerUiServiceClass(
            ocos::omGetSubPackage(ocos::omGetGlobalPackage("dashboard"), "internal"));
        auto session = text("s1");
        service = std::move(inv::construct("dashboard.internal.UiService", {session.get()}).at(0));
    }
    void TearDown() override {
        inv::releaseAll();
        HostTest::TearDown();
    }

    ArrayPtr service;
};

// The module reads a "char" input as a C string, so one holding a NUL would reach it cut there
// (a call named "getAnalysisOptions\0x" would run "getAnalysisOptions", junk behind a NUL in a
// payload would go unseen): each is refused before anything runs.
TEST_F(UiServiceBindingsTest, CharInputsHoldingANulAreRefused) {
    const std::string nul(1, '\0');
    struct Row {
        const char* name;
        const char* method;
        std::vector<std::string> inputs;  // after the object
        int position;                     // of the input with the NUL
    };
    const std::vector<Row> rows{
        {"call name, NUL inside",
         "serviceCall",
         {"getAnalysisOptions" + nul + "x", analysisOptions},
         2},
        {"call name, NUL at the end",
         "serviceCall",
         {"getAnalysisOptions" + nul, analysisOptions},
         2},
        {"call name, NUL first", "serviceCall", {nul + "getAnalysisOptions", analysisOptions}, 2},
        {"payload, junk behind a NUL",
         "serviceCall",
         {"getAnalysisOptions", analysisOptions + nul + "junk"},
         3},
        {"payload, only a NUL", "serviceCall", {"getAnalysisOptions", nul}, 3},
        {"project to subscribe to", "subscribeToProjectEvents", {"/p" + nul + "/q"}, 2},
        {"project to unsubscribe from", "unsubscribeToProjectEvents", {"/p" + nul}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<ArrayPtr> owned;
        inv::Inputs inputs{service.get()};
        for (const auto& input : row.inputs) {
            owned.push_back(text(input));
            inputs.push_back(owned.back().get());
        }
        EXPECT_EQ(outcomeOf([&] { inv::callMethod(row.method, inputs); }),
                  "ocos:invoke:WrongInputType: Wrong input type for input " +
                      std::to_string(row.position) +
                      ": expected 'char', got 'char with a NUL character'.");
    }

    // The same call without the NUL runs.
    auto name = text("getAnalysisOptions");
    auto payload = text(analysisOptions);
    auto reply = inv::callMethod("serviceCall", {service.get(), name.get(), payload.get()});
    ustring replyText;
    ASSERT_TRUE(oxGetText(reply.at(0).get(), replyText));
    EXPECT_NE(fl::i18n::ustring_to_utf8(replyText).find("\"result\""), std::string::npos);
}

}  // namespace

// The layout rules accept exactly the widget kinds of the page's list, which the build writes
// into them: a kind the page draws is saved, and one it does not know is refused with the list.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../src/projects/LayoutRules.hpp"

using alm::JsonType;

namespace {

// The kinds' names as the page lists them.
std::vector<std::string> pageKinds() {
    std::ifstream stream(WIDGET_KINDS_FILE);
    std::ostringstream text;
    text << stream.rdbuf();
    const JsonType list = JsonType::parse(text.str());
    std::vector<std::string> names;
    for (const auto& [name, module] : list.items()) {
        names.push_back(name);
    }
    return names;
}

// A layout of one card of `kind`, whose data every kind accepts.
JsonType layoutOfKind(const std::string& kind) {
    JsonType widget = {{"Id", "card"},
                       {"Kind", kind},
                       {"Position", {{"X", 0}, {"Y", 0}, {"W", 4}, {"H", 2}}},
                       {"Data",
                        {{"serviceClass", "ProjectService"},
                         {"serviceCall", "getProjectInfo"},
                         {"events", JsonType::array()},
                         {"chart", "bar"}}}};
    return {{"Name", "Kinds"}, {"Widgets", JsonType::array({widget})}};
}

}  // namespace

TEST(WidgetKindsTest, EveryKindThePageListsIsAcceptedAndNoOther) {
    const std::vector<std::string> kinds = pageKinds();
    ASSERT_FALSE(kinds.empty()) << "no kinds read from " << WIDGET_KINDS_FILE;
    std::string listed;
    for (const auto& kind : kinds) {
        EXPECT_EQ(alm::detail::layoutProblem(layoutOfKind(kind)), std::nullopt) << kind;
        listed += (listed.empty() ? "" : ", ") + kind;
    }
    const auto refused = alm::detail::layoutProblem(layoutOfKind("unlisted-" + kinds.front()));
    EXPECT_EQ(refused, "layout \"Kinds\", widget \"card\": Kind must be one of " + listed);
}

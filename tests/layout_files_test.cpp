// The layout files the module's layout store reads, as the host's configuration service reads
// and saves them: a save into any of them answers (saved, or refused with the reason), never
// ends the host, and the layout the page edits is the one the store serves, before the save and
// after it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "UiConfiguration.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "fl/filesystem/operations.hpp"
#include "fl/i18n/KwLocale.hpp"
#include "fl/i18n/Unicode.hpp"
#include "foundation/core/except/IException.hpp"
#include "metric/ConfigurationService.hpp"
#include "orlix/host/Runtime.hpp"
#include "support/HostTest.hpp"

namespace {

namespace fs = std::filesystem;
using alm::JsonType;
using fl::i18n::utf8_to_ustring;

std::string readBytes(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

fs::path shippedFile() {
    return fs::path(fl::filesystem::get_install_path().utf8()) / "toolbox" / "dashboard" /
           "uidatamodel" / "orlix" / "private" / "DefaultDashboardConfiguration.json";
}

// The shipped layout of that name.
JsonType shippedLayout(const std::string& name) {
    const JsonType file = JsonType::parse(readBytes(shippedFile()));
    for (const auto& element : file.at("entries")[0].at("content").at("Layouts")) {
        if (element.at("content").at("Name") == name) {
            return element.at("content");
        }
    }
    throw std::runtime_error("no shipped layout " + name);
}

class LayoutFilesTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        fl::i18n::KwLocale::setGlobal("en_US.UTF-8");
        std::string pattern = (fs::temp_directory_path() / "orlix-layout-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        alm::GlobalProjectFactory::get()->closeAllProjects();
        fl::i18n::KwLocale::setGlobal("");
        fs::remove_all(root);
        HostTest::TearDown();
    }

    // The store's answer for the layout, as JSON: null for none, nothing when it fails.
    std::optional<JsonType> storeLayout(const std::string& project, const std::string& name) {
        try {
            const ustring text =
                store->getLayout(utf8_to_ustring(project), utf8_to_ustring(name), u"");
            return text.empty() ? JsonType() : JsonType::parse(fl::i18n::ustring_to_utf8(text));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // The host's editable layout: null for none, nothing when the call fails.
    std::optional<JsonType> editableLayout(const std::shared_ptr<metric::ConfigurationService>& s,
                                           const std::string& name, const std::string& source) {
        try {
            return s
                ->serviceCall("getEditableLayout",
                              {{"layoutName", name}, {"locale", ""}, {"sourceFile", source}})
                .at("result")
                .at("layout");
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    fs::path root;
    std::shared_ptr<dashboard::UiConfiguration> store =
        std::make_shared<dashboard::UiConfiguration>();
};

std::string document(const std::string& layouts) {
    return R"({"entries": [{"content": {"Layouts": )" + layouts + "}}]}";
}

TEST_F(LayoutFilesTest, ASaveIntoAnyFileTheStoreReadsAnswersAndTheEditedLayoutIsTheServedOne) {
    const JsonType overview = shippedLayout("Overview");
    JsonType second = shippedLayout("Reports");
    second["Name"] = "Second";
    const std::string asObject = document(R"({"z": {"content": )" + overview.dump() +
                                          R"(}, "a": {"content": )" + second.dump() + "}}");
    const struct {
        const char* name;
        std::optional<std::string> text;  // none: the shipped file
        const char* refusal;              // "": saved
        const char* objectMember;         // where an object's save lands
    } rows[] = {
        {"an empty object", "{}", "holds no \"Layouts\" to save the layout into", nullptr},
        {"no entries", R"({"entries":[]})", "holds no \"Layouts\" to save the layout into",
         nullptr},
        {"an empty array", "[]", "is not a layout file", nullptr},
        {"Layouts an object", asObject, "", "z"},
        {"the shipped file", std::nullopt, "", nullptr},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = root / ("project" + std::to_string(index++));
        fs::create_directories(folder);
        std::ofstream(folder / "project.json") << R"({"name": "p"})";
        std::string source;
        if (row.text) {
            source = (folder / "layouts.json").string();
            std::ofstream(source) << *row.text;
        }
        const std::string project =
            alm::GlobalProjectFactory::get()->openProject(utf8_to_ustring(folder.string())).utf8();
        const auto configuration =
            metric::ConfigurationService::get(fl::filesystem::basic_path(utf8_to_ustring(project)));
        store->setLayoutConfigFile(utf8_to_ustring(project),
                                   utf8_to_ustring(row.text ? source : shippedFile().string()));

        const auto before = editableLayout(configuration, "Overview", source);
        EXPECT_EQ(before, storeLayout(project, "Overview"));

        JsonType layout = overview;
        layout["Title"] = "Saved overview";
        std::string refusal = "no error";
        JsonType reply;
        try {
            JsonType args = {
                {"layout", layout},
                {"locale", ""},
                {"sourceFile", source},
                {"version", configuration
                                ->serviceCall("getEditableLayout", {{"layoutName", "Overview"},
                                                                    {"locale", ""},
                                                                    {"sourceFile", source}})
                                .at("result")
                                .at("version")}};
            reply = configuration->serviceCall("saveLayout", args).at("result");
        } catch (const foundation::core::except::IUserException& error) {
            refusal =
                error.GetID() + ": " + fl::i18n::ustring_to_utf8(error.GetUnicodeMessageTxt());
        } catch (const std::exception& error) {
            refusal = error.what();
        }
        // The host answers on.
        EXPECT_TRUE(orlix::host::isRunning());
        EXPECT_EQ(configuration->serviceCall("getConfiguration", {}).at("result"),
                  JsonType::object());

        if (*row.refusal) {
            EXPECT_NE(refusal.find("alm:project_except:InvalidServiceArgumentValue"),
                      std::string::npos)
                << refusal;
            EXPECT_NE(refusal.find(row.refusal), std::string::npos) << refusal;
            EXPECT_EQ(readBytes(source), *row.text) << "nothing written";
            EXPECT_FALSE(fs::exists(folder / "dashboard" / "layouts"));
            EXPECT_EQ(editableLayout(configuration, "Overview", source),
                      storeLayout(project, "Overview"));
            continue;
        }
        ASSERT_EQ(refusal, "no error");
        // The store serves the project's own file from the save on, as the program points it.
        store->setLayoutConfigFile(utf8_to_ustring(project),
                                   utf8_to_ustring(reply.at("file").get<std::string>()));
        EXPECT_EQ(editableLayout(configuration, "Overview", source), layout);
        EXPECT_EQ(storeLayout(project, "Overview"), layout);
        if (row.objectMember) {
            const JsonType saved = JsonType::parse(readBytes(reply.at("file").get<std::string>()));
            const JsonType& layouts = saved.at("entries")[0].at("content").at("Layouts");
            EXPECT_EQ(layouts.at(row.objectMember).at("content"), layout);
            EXPECT_EQ(layouts.at("a").at("content"), second) << "the other member as it was";
            EXPECT_EQ(layouts.size(), 2u);
        }
    }
}

}  // namespace

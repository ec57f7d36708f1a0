// Saving a dashboard layout into the project: the first save copies the installation's layout
// file with its variants into the project and records it; a save checks the layout and the
// version it started from, keeps a backup, and writes titles in the page's language.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "alm/GlobalProjectFactory.hpp"
#include "alm/GlobalProjectObserver.hpp"
#include "alm/ProjectServicePlatform.hpp"
#include "fl/filesystem/operations.hpp"
#include "fl/i18n/Unicode.hpp"
#include "foundation/core/except/IException.hpp"
#include "metric/ConfigurationService.hpp"
#include "support/HostTest.hpp"

using alm::JsonType;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk, so two results can be compared byte for byte. A
// file that is missing or cannot be opened gives an empty string and no error, which is why SetUp
// checks that the shipped text is not empty.
std::string readBytes(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// A missing file reaches the parser as empty text, which it rejects with an exception, so a test
// stops here instead of going on with a null value.
JsonType readJson(const fs::path& file) {
    return JsonType::parse(readBytes(file));
}

// The layout `name` of a layout file, or null.
JsonType layoutIn(const JsonType& file, const std::string& name) {
    // Searches the first entry only. A missing key makes at() throw, so a file of another shape is
    // not mistaken for one without the layout.
    for (const auto& element : file.at("entries")[0].at("content").at("Layouts")) {
        if (element.at("content").at("Name") == name) {
            return element.at("content");
        }
    }
    // Becomes a JSON null, so comparing it with an expected layout fails as a normal expectation.
    return nullptr;
}

// Returns a reference into the layout it was given, so tests edit the widget in place; it is valid
// only while that layout and its Widgets array stay as they are. An unknown Id throws, so a
// mistyped Id cannot quietly add a widget.
JsonType& widgetIn(JsonType& layout, const std::string& id) {
    for (auto& widget : layout.at("Widgets")) {
        if (widget.at("Id") == id) {
            return widget;
        }
    }
    throw std::runtime_error("no widget " + id);
}

// The error id of a call that fails with a host exception ("catalog:key") and its text.
std::pair<std::string, std::string> failure(const std::function<void()>& call) {
    // Only the host's own exception type is turned into a pair. Any other exception passes through
    // and fails the test, so a crash in the JSON library, say, is not taken for a refusal.
    try {
        call();
    } catch (const foundation::core::except::IUserException& error) {
        return {error.GetID(), fl::i18n::ustring_to_utf8(error.GetUnicodeMessageTxt())};
    }
    return {"no error", ""};
}

// Gives each test a fresh project folder, opened through the factory, whose project.json names no
// layout file yet. The shipped layout files are read before a test runs and compared again
// afterwards, because a save that wrote to the installation would spoil every later test.
class ProjectLayoutsTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // mkdtemp replaces the six X characters in this very string, so it must be writable;
        // afterwards it holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "orlix-layouts-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        project = pattern;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // reopen() opens the project.
        std::ofstream(project / "project.json") << projectFile;
        shipped = fs::path(fl::filesystem::get_install_path().utf8()) / "toolbox" / "dashboard" /
                  "uidatamodel" / "orlix" / "private";
        shippedBase = readBytes(shipped / fileName);
        shippedGerman = readBytes(shipped / "de_DE" / fileName);
        ASSERT_FALSE(shippedBase.empty()) << "the installation's layouts under " << shipped;
        // Connected before the project is opened, so a report made during the opening would be
        // recorded as well.
        chosen = alm::GlobalProjectObserver::get()->onLayoutFileChosen(
            [this](const fl::filesystem::basic_path& p, const fl::filesystem::basic_path& f) {
                std::lock_guard lock(chosenMutex);
                chosenFiles.emplace_back(p.utf8(), f.utf8());
            });
        configuration = reopen();
        // Bound to the service object that SetUp got. A test that calls reopen() itself does not
        // change `configuration` or this connection unless it assigns them again.
        events =
            configuration->onAny([this](const ustring& name, const ustring&, JsonType& payload) {
                if (name == u"layoutSaved") {
                    saved.push_back(payload);
                }
            });
    }
    void TearDown() override {
        // Both callbacks capture the fixture, so they are cut off before projects close and before
        // the fixture's members are destroyed.
        events.disconnect();
        chosen.disconnect();
        // Projects close before their folder is removed below, so none stays open on a folder that
        // is gone.
        alm::GlobalProjectFactory::get()->closeAllProjects();
        // Whatever happened, the installation's files are as shipped.
        EXPECT_EQ(readBytes(shipped / fileName), shippedBase);
        EXPECT_EQ(readBytes(shipped / "de_DE" / fileName), shippedGerman);
        fs::remove_all(project);
        HostTest::TearDown();
    }

    // Closes every project first, so the open that follows reads project.json from disk again. The
    // path is kept as the factory returns it, since service calls and the recorded reports are
    // compared by that spelling.
    std::shared_ptr<metric::ConfigurationService> reopen() {
        const auto factory = alm::GlobalProjectFactory::get();
        factory->closeAllProjects();
        const auto path = factory->openProject(fl::i18n::utf8_to_ustring(project.string()));
        projectPath = path.utf8();
        return metric::ConfigurationService::get(path);
    }

    // The answer holds the layout, its version, the file it came from and the locale of the
    // variant. A test changes the layout and hands the version back to save().
    JsonType editable(const std::string& name, const std::string& locale = "en-US") {
        return configuration
            ->serviceCall("getEditableLayout",
                          {{"projectPath", projectPath}, {"layoutName", name}, {"locale", locale}})
            .at("result");
    }

    // The version is the one the caller started from, taken from editable() or from an earlier
    // reply of save(). A refused save leaves serviceCall as an exception, so at("result") is
    // reached only after a save that worked.
    JsonType save(const JsonType& layout, const std::string& version,
                  const std::string& locale = "en-US", bool overwrite = false) {
        return configuration
            ->serviceCall("saveLayout", {{"projectPath", projectPath},
                                         {"layout", layout},
                                         {"version", version},
                                         {"locale", locale},
                                         {"overwrite", overwrite}})
            .at("result");
    }

    // An empty variant gives the base file: appending an empty path adds only a separator, so the
    // result is dashboard/layouts/ followed by the file name, with no doubled slash.
    fs::path own(const std::string& variant = "") const {
        return project / "dashboard" / "layouts" / variant / fileName;
    }

    static constexpr const char* fileName = "DefaultDashboardConfiguration.json";
    // Holds keys that have nothing to do with layouts, so a test can see that recording the layout
    // file leaves them alone.
    static constexpr const char* projectFile =
        R"({"name": "Mine", "artifacts": [{"id": "a"}], "configuration": {"stepMillis": 5}})";
    fs::path project, shipped;
    std::string projectPath, shippedBase, shippedGerman;
    std::shared_ptr<metric::ConfigurationService> configuration;
    boost::signals2::connection chosen, events;
    std::mutex chosenMutex;
    // Pairs of project path and layout file, in the order reported, guarded by the mutex above.
    std::vector<std::pair<std::string, std::string>> chosenFiles;
    std::vector<JsonType> saved;
};

TEST_F(ProjectLayoutsTest, TheFirstSaveCopiesTheLayoutFilesIntoTheProjectAndRecordsThem) {
    const JsonType read = editable("Overview");
    // Before the first save the layout is read from the installation, and an empty locale stands
    // for the base file.
    EXPECT_EQ(read.at("file"), (shipped / fileName).string());
    EXPECT_EQ(read.at("locale"), "");
    JsonType layout = read.at("layout");
    // One text and one position are changed, because the variants treat them differently: a text
    // belongs to one language, an arrangement to all of them.
    widgetIn(layout, "projectInfo")["Title"] = "Number of artifacts";
    widgetIn(layout, "projectInfo")["Position"]["Y"] = 8;

    const JsonType reply = save(layout, read.at("version"));
    EXPECT_EQ(reply.at("file"), own().string());
    EXPECT_EQ(reply.at("locale"), "");

    // The project's copy holds the change; its backup, and the copied variant's, the old text.
    EXPECT_EQ(layoutIn(readJson(own()), "Overview"), layout);
    // Equal bytes, not just equal JSON: the shipped file was copied unchanged before the edit was
    // written over the copy.
    EXPECT_EQ(readBytes(own().string() + ".bak"), shippedBase);
    EXPECT_EQ(readBytes(own("de_DE").string() + ".bak"), shippedGerman);
    // The German variant keeps its words and takes the new arrangement.
    JsonType german = layoutIn(readJson(own("de_DE")), "Overview");
    EXPECT_EQ(widgetIn(german, "projectInfo").at("Title"), "Anzahl der Artefakte");
    EXPECT_EQ(widgetIn(german, "projectInfo").at("Position").at("Y"), 8);
    // The other layouts are as they were.
    EXPECT_EQ(layoutIn(readJson(own()), "Analysis"),
              layoutIn(JsonType::parse(shippedBase), "Analysis"));

    // project.json names the copy and keeps what it held.
    JsonType expectedProject = JsonType::parse(projectFile);
    // The recorded path is relative to the project folder, while the reply gives the full path.
    expectedProject["layoutFile"] = "dashboard/layouts/DefaultDashboardConfiguration.json";
    EXPECT_EQ(readJson(project / "project.json"), expectedProject);

    // The version answered is the one a reader now gets; the save was announced.
    EXPECT_EQ(reply.at("version"), editable("Overview").at("version"));
    EXPECT_EQ(editable("Overview").at("file"), own().string());
    // One save makes one announcement, although it writes the base file and the German variant.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], (JsonType{{"layoutName", "Overview"},
                                  {"version", reply.at("version")},
                                  {"file", own().string()},
                                  {"locale", ""}}));

    // The project's file is reported when it is made, and whenever the project opens again.
    reopen();
    std::lock_guard lock(chosenMutex);
    // Two reports are expected, one from the first save and one from the reopening above. The
    // opening in SetUp made none, because project.json did not name a layout file then.
    EXPECT_EQ(chosenFiles, (std::vector<std::pair<std::string, std::string>>{
                               {projectPath, own().string()}, {projectPath, own().string()}}));
}

TEST_F(ProjectLayoutsTest, ALaterSaveKeepsThePreviousVersionAsTheBackup) {
    const JsonType first = editable("Reports");
    JsonType layout = first.at("layout");
    widgetIn(layout, "reports")["Title"] = "One";
    // The version in the reply is the starting point of the next save, so a page can save
    // repeatedly without reading the layout again.
    const std::string afterOne = save(layout, first.at("version")).at("version");
    const std::string textOne = readBytes(own());
    widgetIn(layout, "reports")["Title"] = "Two";
    save(layout, afterOne);
    // The backup moves on with each save: after the second one it holds the text with "One", no
    // longer the shipped text.
    EXPECT_EQ(readBytes(own().string() + ".bak"), textOne);
    JsonType written = layoutIn(readJson(own()), "Reports");
    EXPECT_EQ(widgetIn(written, "reports").at("Title"), "Two");
}

TEST_F(ProjectLayoutsTest, AStaleVersionIsAConflictUnlessTheSaveOverwrites) {
    const JsonType read = editable("Analysis");
    JsonType layout = read.at("layout");
    widgetIn(layout, "metrics")["Title"] = "First page";
    save(layout, read.at("version"));
    // Taken after the first page's save, to show below that the refused save left the file exactly
    // so.
    const std::string afterFirst = readBytes(own());

    // A second page saves from the version it read before the first page's save.
    widgetIn(layout, "metrics")["Title"] = "Second page";
    const auto [id, text] = failure([&] { save(layout, read.at("version")); });
    EXPECT_EQ(id, "alm:project_except:LayoutConflict");
    // The message names the version that the refused caller started from.
    EXPECT_NE(text.find(read.at("version").get<std::string>()), std::string::npos) << text;
    EXPECT_EQ(readBytes(own()), afterFirst) << "a conflict writes nothing";

    // A change on disk by anyone else is a conflict too.
    const std::string current = editable("Analysis").at("version");
    // The newline goes into the German variant while the base file stays untouched. The JSON still
    // means the same, yet the save is refused, so the version covers the variants and their bytes,
    // not just the parsed base file.
    std::ofstream(own("de_DE"), std::ios::app) << "\n";
    EXPECT_EQ(failure([&] { save(layout, current); }).first, "alm:project_except:LayoutConflict");

    // This version is out of date twice over, by the first page's save and by the added newline;
    // with overwrite set the save goes through all the same.
    save(layout, read.at("version"), "en-US", true);
    JsonType written = layoutIn(readJson(own()), "Analysis");
    EXPECT_EQ(widgetIn(written, "metrics").at("Title"), "Second page");
}

TEST_F(ProjectLayoutsTest, AnInvalidLayoutIsRefusedWithTheReasonAndNothingIsWritten) {
    const JsonType read = editable("Overview");
    const JsonType valid = read.at("layout");
    // Each row damages its own copy of the valid layout, so no row inherits the fault of another
    // and each refusal has one cause.
    const auto changed = [&](const std::function<void(JsonType&)>& change) {
        JsonType layout = valid;
        change(layout);
        return layout;
    };
    const struct {
        const char* name;
        JsonType layout;
        // Compared as a part of the error text, so a row may give just the piece that tells its
        // reason from the others.
        const char* reason;
    } rows[] = {
        {"not an object", JsonType::array(), "a layout must be an object"},
        {"no name", changed([](JsonType& l) { l.erase("Name"); }),
         "Name must be a non-empty string"},
        {"two widgets with one Id",
         changed([](JsonType& l) { l["Widgets"][1]["Id"] = l["Widgets"][0]["Id"]; }),
         "Id is used by another widget"},
        {"an unknown kind", changed([](JsonType& l) { l["Widgets"][0]["Kind"] = "pie"; }),
         "Kind must be one of"},
        {"a card past the grid's edge",
         changed([](JsonType& l) { widgetIn(l, "artifacts")["Position"]["W"] = 10; }),
         "widget \"artifacts\": Position.W must be an integer from 1 to 9"},
        {"cards on top of each other",
         changed([](JsonType& l) { widgetIn(l, "projectEvents")["Position"]["Y"] = 1; }),
         "widget \"projectEvents\": Position overlaps widget \"projectInfo\""},
        {"a chart of no known kind", changed([](JsonType& l) {
             // Changes every chart, so the row does not depend on the Id of a particular one.
             for (auto& w : l["Widgets"]) {
                 if (w["Kind"] == "chart")
                     w["Data"]["chart"] = "pie";
             }
         }),
         "Data.chart must be \"bar\" or \"line\""},
        {"a card without its call",
         changed([](JsonType& l) { widgetIn(l, "artifacts")["Data"].erase("serviceCall"); }),
         "Data.serviceClass and Data.serviceCall must be non-empty strings"},
        {"a selection offered by a word",
         changed([](JsonType& l) { widgetIn(l, "artifacts")["Data"]["selectable"] = "yes"; }),
         "widget \"artifacts\": Data.selectable must be true or false"},
        {"a selection taken from no card",
         changed([](JsonType& l) { widgetIn(l, "artifacts")["Data"]["selectionFrom"] = ""; }),
         "Data.selectionFrom must be the Id of a card"},
        {"no widgets", changed([](JsonType& l) { l["Widgets"] = "none"; }),
         "Widgets must be an array"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The version is current for every row, since no row writes anything; the refusal can
        // therefore come only from the layout and not from a conflict.
        const auto [id, text] = failure([&] { save(row.layout, read.at("version")); });
        EXPECT_EQ(id, "alm:project_except:InvalidServiceArgumentValue");
        EXPECT_NE(text.find(row.reason), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(project / "dashboard")) << "nothing was copied";
    // Byte equality shows that project.json was not even rewritten with the same content.
    EXPECT_EQ(readBytes(project / "project.json"), projectFile);
    EXPECT_TRUE(saved.empty());
}

// A title names its card, so the shipped layouts give every card of a layout its own, in every
// language. That is the layouts' care: a project's layout that repeats a title is still saved.
TEST_F(ProjectLayoutsTest, EveryCardOfAShippedLayoutHasATitleOfItsOwn) {
    for (const fs::path& file : {shipped / fileName, shipped / "de_DE" / fileName}) {
        const JsonType shippedFile = readJson(file);
        for (const auto& element : shippedFile.at("entries")[0].at("content").at("Layouts")) {
            const JsonType& layout = element.at("content");
            // A new set for each layout: two layouts may share a title, two cards of one layout
            // may not.
            std::set<std::string> titles;
            for (const auto& widget : layout.at("Widgets")) {
                const std::string title = widget.at("Title");
                EXPECT_TRUE(titles.insert(title).second)
                    << file << ", layout " << layout.at("Name") << ": \"" << title << "\" twice";
            }
        }
    }

    const JsonType read = editable("Overview");
    JsonType layout = read.at("layout");
    // Gives two cards of one layout the same title, which must still be accepted when a project
    // saves it.
    widgetIn(layout, "projectInfo")["Title"] = widgetIn(layout, "artifacts").at("Title");
    save(layout, read.at("version"));
    EXPECT_EQ(layoutIn(readJson(own()), "Overview"), layout);
}

TEST_F(ProjectLayoutsTest, TitlesAreSavedInTheVariantOfThePagesLanguage) {
    // The page asks with the bare language "de" and gets the variant de_DE.
    const JsonType read = editable("Overview", "de");
    EXPECT_EQ(read.at("locale"), "de_DE") << "the German page edits the German variant";
    JsonType layout = read.at("layout");
    widgetIn(layout, "projectInfo")["Title"] = "Artefaktanzahl";
    widgetIn(layout, "projectInfo")["Position"]["H"] = 1;
    const JsonType reply = save(layout, read.at("version"), "de");
    EXPECT_EQ(reply.at("locale"), "de_DE");

    JsonType german = layoutIn(readJson(own("de_DE")), "Overview");
    JsonType base = layoutIn(readJson(own()), "Overview");
    EXPECT_EQ(widgetIn(german, "projectInfo").at("Title"), "Artefaktanzahl");
    // The German page sent its whole layout, German titles included, yet the base file takes only
    // the arrangement from it.
    EXPECT_EQ(widgetIn(base, "projectInfo").at("Title"), "Artifact count")
        << "English stays English";
    EXPECT_EQ(widgetIn(base, "projectInfo").at("Position").at("H"), 1);
    // The layout's own title stays English too, not just the titles of its cards.
    EXPECT_EQ(base.at("Title"), "Project overview");
    // A page in a language without a variant edits, and saves into, the base file.
    EXPECT_EQ(editable("Overview", "fr-FR").at("locale"), "");
}

}  // namespace

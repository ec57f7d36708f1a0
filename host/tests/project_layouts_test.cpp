// Saving a dashboard layout into the project: the first save copies the installation's layout
// file with its variants into the project and records it; a save checks the layout and the
// version it started from, keeps a backup, and writes titles in the page's language.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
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
#include "orlix/host/Runtime.hpp"
#include "support/FileModes.hpp"
#include "support/HostTest.hpp"

using alm::JsonType;
using orlix::testing::modeOf;
using orlix::testing::ScopedUmask;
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

// The lines of `a` and `b` that differ, for texts of the same number of lines; all of them
// when the counts differ.
std::vector<std::string> changedLines(const std::string& a, const std::string& b) {
    std::vector<std::string> linesA, linesB, changed;
    for (auto [text, lines] : {std::pair{&a, &linesA}, std::pair{&b, &linesB}}) {
        std::istringstream stream(*text);
        for (std::string line; std::getline(stream, line);) {
            lines->push_back(line);
        }
    }
    if (linesA.size() != linesB.size()) {
        return linesB;
    }
    for (std::size_t i = 0; i < linesA.size(); ++i) {
        if (linesA[i] != linesB[i]) {
            changed.push_back(linesB[i]);
        }
    }
    return changed;
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.insert(fs::relative(entry.path(), folder).string());
    }
    return names;
}

TEST_F(ProjectLayoutsTest, ASaveChangesOnlyTheLinesOfWhatItChanged) {
    const JsonType read = editable("Overview");
    JsonType layout = read.at("layout");
    widgetIn(layout, "artifacts")["Title"] = "Every artifact";
    const std::string afterTitle = save(layout, read.at("version")).at("version");
    EXPECT_EQ(changedLines(shippedBase, readBytes(own())),
              std::vector<std::string>{R"(                  "Title": "Every artifact",)"})
        << "every other card, and every member's order, reads as shipped";
    EXPECT_EQ(readBytes(own("de_DE")), shippedGerman) << "the German words are unchanged";

    // A card moved: one line in each language's file.
    const std::string beforeMove = readBytes(own()), germanBeforeMove = readBytes(own("de_DE"));
    widgetIn(layout, "projectInfo")["Position"]["Y"] = 8;
    save(layout, afterTitle);
    EXPECT_EQ(changedLines(beforeMove, readBytes(own())),
              std::vector<std::string>{R"(                    "Y": 8,)"});
    EXPECT_EQ(changedLines(germanBeforeMove, readBytes(own("de_DE"))),
              std::vector<std::string>{R"(                    "Y": 8,)"});
}

// A save replaces the base file and its variants as one: when the replacement of a later file
// fails, the files replaced before it are put back, and the page's retry is no conflict.
TEST_F(ProjectLayoutsTest, ASaveThatFailsPartWayLeavesEveryFileAsItWas) {
    for (const bool firstSave : {true, false}) {
        SCOPED_TRACE(firstSave ? "the first save, which copies the files" : "a later save");
        if (!firstSave) {
            const JsonType read = editable("Overview");
            save(read.at("layout"), read.at("version"));  // the project's own files, with backups
        }
        const JsonType read = editable("Overview");
        JsonType layout = read.at("layout");
        // A move changes the German file too.
        widgetIn(layout, "projectInfo")["Position"]["Y"] = firstSave ? 8 : 0;
        // The German file's backup cannot be written: a folder has its name.
        const fs::path blocked = own("de_DE").string() + ".bak";
        std::error_code ignored;
        fs::remove(blocked, ignored);
        fs::create_directories(blocked);
        const fs::path folder = project / "dashboard";
        std::map<std::string, std::string> before;
        for (const auto& name : namesIn(folder)) {
            before[name] = fs::is_directory(folder / name) ? "(folder)" : readBytes(folder / name);
        }
        const std::string projectBefore = readBytes(project / "project.json");

        EXPECT_THROW(save(layout, read.at("version")), std::system_error);
        std::map<std::string, std::string> after;
        for (const auto& name : namesIn(folder)) {
            after[name] = fs::is_directory(folder / name) ? "(folder)" : readBytes(folder / name);
        }
        before.erase("layouts.lock");  // the save lock, which outlasts every save
        after.erase("layouts.lock");
        EXPECT_EQ(after, before) << "every file as it was, and no temporary file left";
        EXPECT_EQ(readBytes(project / "project.json"), projectBefore);
        EXPECT_EQ(editable("Overview").at("version"), read.at("version"));

        fs::remove(blocked);
        const JsonType reply = save(layout, read.at("version"));
        JsonType german = layoutIn(readJson(own("de_DE")), "Overview");
        EXPECT_EQ(widgetIn(german, "projectInfo").at("Position").at("Y"), firstSave ? 8 : 0);
        EXPECT_EQ(reply.at("version"), editable("Overview").at("version"));
    }
}

// project.json is outside input (a shared project): the layout file it names is used only when
// it lies inside the project, so that no project can make the host read or write elsewhere.
TEST_F(ProjectLayoutsTest, ALayoutFileNamedOutsideTheProjectIsNeitherReadNorWritten) {
    std::string pattern = (fs::temp_directory_path() / "orlix-outside-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path outside = pattern;
    std::ofstream(outside / fileName) << shippedBase;
    fs::create_directories(project / "dashboard");
    fs::create_symlink(outside, project / "dashboard" / "elsewhere");
    const struct {
        const char* name;
        std::string recorded;
    } rows[] = {
        {"an absolute path", (outside / fileName).string()},
        {"a path up and out", "../" + outside.filename().string() + "/" + fileName},
        {"a path up and back in", "../" + project.filename().string() + "/" + fileName},
        {"a folder that links out", std::string("dashboard/elsewhere/") + fileName},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        JsonType projectJson = JsonType::parse(projectFile);
        projectJson["layoutFile"] = row.recorded;
        std::ofstream(project / "project.json") << projectJson.dump();
        configuration = reopen();
        EXPECT_FALSE(configuration->projectLayoutFile().has_value());
        const JsonType read = editable("Overview");
        EXPECT_EQ(read.at("file"), (shipped / fileName).string()) << "the outside file unread";
        const auto [id, text] = failure([&] { save(read.at("layout"), read.at("version")); });
        EXPECT_EQ(id, "alm:project_except:InvalidServiceArgumentValue");
        EXPECT_NE(text.find("inside the project only"), std::string::npos) << text;
        EXPECT_EQ(namesIn(outside), std::set<std::string>{fileName}) << "no backup beside it";
        EXPECT_EQ(readBytes(outside / fileName), shippedBase);
    }
    fs::remove_all(outside);
}

void setMode(const fs::path& file, mode_t mode) {
    fs::permissions(file, fs::perms(mode));
}

// A save replaces files, and must not open them up: what it replaces keeps its mode, what it
// creates is no more open than the umask allows (0600 for project.json, which holds settings).
TEST_F(ProjectLayoutsTest, ASaveKeepsEveryFilesModeAndCreatesFilesWithinTheUmask) {
    {
        SCOPED_TRACE("umask 077");
        const ScopedUmask umask(077);
        setMode(project / "project.json", 0640);
        const JsonType read = editable("Overview");
        JsonType layout = read.at("layout");
        widgetIn(layout, "projectInfo")["Position"]["Y"] = 8;  // the German file changes too
        const std::string version = save(layout, read.at("version")).at("version");
        EXPECT_EQ(modeOf(project / "project.json"), 0640u) << "replaced: its own mode";
        for (const fs::path& made : {own(), fs::path(own().string() + ".bak"), own("de_DE"),
                                     fs::path(own("de_DE").string() + ".bak")}) {
            EXPECT_EQ(modeOf(made), 0600u) << made << ": new, 0666 less the umask";
        }
        EXPECT_EQ(modeOf(project / "dashboard" / "layouts"), 0700u);

        // The user shares the base file with the group; the German one is private, but its
        // backup was left open. A backup is no more open than its file, nor than it was.
        setMode(own(), 0640);
        setMode(own().string() + ".bak", 0644);
        setMode(own("de_DE"), 0600);
        setMode(own("de_DE").string() + ".bak", 0644);
        widgetIn(layout, "projectInfo")["Position"]["Y"] = 0;
        save(layout, version);
        EXPECT_EQ(modeOf(own()), 0640u);
        EXPECT_EQ(modeOf(own().string() + ".bak"), 0640u);
        EXPECT_EQ(modeOf(own("de_DE")), 0600u);
        EXPECT_EQ(modeOf(own("de_DE").string() + ".bak"), 0600u);
    }
    {
        SCOPED_TRACE("umask 022, a folder without project.json");
        const ScopedUmask umask(022);
        fs::remove_all(project / "dashboard");
        fs::remove(project / "project.json");
        configuration = reopen();
        const JsonType read = editable("Overview");
        save(read.at("layout"), read.at("version"));
        EXPECT_EQ(modeOf(project / "project.json"), 0600u) << "settings: private when new";
        EXPECT_EQ(modeOf(own()), 0644u) << "a layout file: shared as the umask allows";
        EXPECT_EQ(modeOf(own().string() + ".bak"), 0644u);
    }
}

TEST_F(ProjectLayoutsTest, ASaveKeepsTheOwnerAndGroupOfWhatItReplaces) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file to another user";
    }
    const struct stat before = [&] {
        EXPECT_EQ(::chown((project / "project.json").c_str(), 4321, 4322), 0);
        struct stat info {};
        ::stat((project / "project.json").c_str(), &info);
        return info;
    }();
    const JsonType read = editable("Overview");
    save(read.at("layout"), read.at("version"));
    struct stat after {};
    ASSERT_EQ(::stat((project / "project.json").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file was replaced, not written in place";
}

// A file's text as a failure shows it: its length and a hash.
std::string bytesSeen(const std::string& text) {
    return std::to_string(text.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>()(text));
}

// Each name in a folder (recursively, not following links) with what it holds.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& name : namesIn(folder)) {
        const fs::path path = folder / name;
        contents[name] = fs::is_symlink(path) ? "(link to " + fs::read_symlink(path).string() + ")"
                         : fs::is_directory(path) ? "(folder)"
                                                  : bytesSeen(readBytes(path));
    }
    return contents;
}

// A project may come from elsewhere: a symbolic link on the way into it, or in a file's place,
// must not make a save write anywhere else, even elsewhere in the project.
TEST_F(ProjectLayoutsTest, ASaveRefusesASymbolicLinkOnItsWayAndWritesNothing) {
    std::string pattern = (fs::temp_directory_path() / "orlix-link-target-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path outside = pattern;
    const fs::path layouts = project / "dashboard" / "layouts";
    // The project's own files, as a first save leaves them.
    const auto ownFiles = [&] {
        const JsonType read = editable("Overview");
        save(read.at("layout"), read.at("version"));
    };
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string refused;  // the link the refusal names
    } rows[] = {
        {"the layouts folder links out of the project (a first save)",
         [&] {
             fs::create_directories(project / "dashboard");
             fs::create_directory_symlink(outside, layouts);
         },
         layouts.string()},
        {"the dashboard folder links out of the project",
         [&] { fs::create_directory_symlink(outside, project / "dashboard"); },
         (project / "dashboard").string()},
        {"a locale folder links elsewhere in the project",
         [&] {
             ownFiles();
             fs::rename(layouts / "de_DE", project / "german");
             fs::create_directory_symlink("../../german", layouts / "de_DE");
         },
         (layouts / "de_DE").string()},
        {"the layout file links elsewhere in the project",
         [&] {
             ownFiles();
             fs::rename(own(), project / "mine.json");
             fs::create_symlink("../../mine.json", own());
         },
         own().string()},
        {"the backup links out of the project",
         [&] {
             ownFiles();
             fs::remove(own().string() + ".bak");
             fs::create_symlink(outside / "backup.json", own().string() + ".bak");
         },
         own().string() + ".bak"},
        {"the lock file links out of the project",
         [&] {
             fs::create_directories(project / "dashboard");
             fs::create_symlink(outside / "lock", project / "dashboard" / "layouts.lock");
         },
         (project / "dashboard" / "layouts.lock").string()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(project / "dashboard");
        fs::remove_all(project / "german");
        fs::remove(project / "mine.json");
        std::ofstream(project / "project.json") << projectFile;
        configuration = reopen();
        row.prepare();
        const JsonType read = editable("Overview");
        JsonType layout = read.at("layout");
        widgetIn(layout, "projectInfo")["Position"]["Y"] = 8;  // the German file changes too
        auto projectBefore = contentsOf(project);
        const auto outsideBefore = contentsOf(outside);
        saved.clear();

        const auto [id, text] = failure([&] { save(layout, read.at("version")); });
        EXPECT_EQ(id, "alm:project_except:InvalidServiceArgumentValue");
        EXPECT_NE(text.find(row.refused + " is a symbolic link, which is not followed"),
                  std::string::npos)
            << text;
        auto projectAfter = contentsOf(project);
        projectBefore.erase("dashboard/layouts.lock");  // the save lock, which a save takes first
        projectAfter.erase("dashboard/layouts.lock");
        EXPECT_EQ(projectAfter, projectBefore) << "nothing written, no temporary file left";
        EXPECT_EQ(contentsOf(outside), outsideBefore) << "nothing written through the link";
        EXPECT_TRUE(saved.empty());
    }
    fs::remove_all(outside);
}

// Two hosts serving one project: both read one version and save at once. The save lock beside
// the layouts lets one through; the other then finds the files changed.
TEST(LayoutSavesAcrossProcesses, OfTwoHostsSavingAtOneVersionOneSavesAndOneGetsTheConflict) {
    std::string pattern = (fs::temp_directory_path() / "orlix-two-hosts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path project = pattern;
    std::ofstream(project / "project.json") << R"({"name": "Shared"})";
    const auto configuration = [&] {
        const auto path = alm::GlobalProjectFactory::get()->openProject(
            fl::i18n::utf8_to_ustring(project.string()));
        return metric::ConfigurationService::get(path);
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + (round == 0 ? ", the first save" : ""));
        // The version both start from. No host thread may run while this process forks.
        orlix::host::start();
        const JsonType read =
            configuration()
                ->serviceCall("getEditableLayout", {{"layoutName", "Reports"}, {"locale", "en-US"}})
                .at("result");
        alm::GlobalProjectFactory::get()->closeAllProjects();
        orlix::host::stop();

        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> hosts;
        for (int host = 0; host < 2; ++host) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                orlix::host::start();
                const auto service = configuration();
                JsonType layout = read.at("layout");
                widgetIn(layout, "reports")["Title"] =
                    "round " + std::to_string(round) + ", host " + std::to_string(host);
                char byte = 'r';
                (void)!::write(ready[1], &byte, 1);
                (void)!::read(go[0], &byte, 1);  // returns when the parent closes its end
                const auto [id, text] = failure([&] {
                    service->serviceCall(
                        "saveLayout",
                        {{"layout", layout}, {"version", read.at("version")}, {"locale", "en-US"}});
                });
                ::_exit(id == "no error" ? 0 : id == "alm:project_except:LayoutConflict" ? 1 : 2);
            }
            hosts.push_back(pid);
        }
        ::close(ready[1]);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(go[1]);  // both hosts save now
        std::multiset<int> outcomes;
        for (const pid_t pid : hosts) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            outcomes.insert(WEXITSTATUS(status));
        }
        ::close(ready[0]);
        ::close(go[0]);
        EXPECT_EQ(outcomes, (std::multiset<int>{0, 1})) << "0: saved, 1: conflict, 2: other";
    }
    fs::remove_all(project);
}

}  // namespace

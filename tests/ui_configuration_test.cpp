/*
 * Tests a store directly, without the service connector: which file belongs to a project, how
 * layouts and names are read from it, and how a locale selects a variant. The base fixture gives
 * each test a fresh store and a temporary folder; tests write files with write() and point the ""
 * entry at one with use(). A project without an entry falls back to "", so queries for "/any" read
 * that file. LocalizedLayoutsTest adds variants in folders named after locales beside the base
 * file. Tests of the shipped files leave the fresh store's default entry in place and read the
 * installed configuration.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "UiConfiguration.hpp"
#include "alm/JsonType.hpp"
#include "fl/filesystem/filesystem.hpp"
#include "fl/i18n/KwLocale.hpp"
#include "fl/i18n/Unicode.hpp"

namespace {

namespace fs = std::filesystem;
using dashboard::UiConfiguration;
using fl::i18n::utf8_to_ustring;

// Starts with a slash because it is appended as plain text to the native form of the installation
// root.
const char* const defaultFileSegments =
    "/toolbox/dashboard/uidatamodel/orlix/private/"
    "DefaultDashboardConfiguration.json";

// A folder of configuration files written by the test, a store of its own pointing at them,
// and a fixed global locale; removed and reset afterwards.
class UiConfigurationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device seed;
        root = fs::temp_directory_path() /
               ("ui_configuration_test_" + std::to_string(seed()) + std::to_string(seed()));
        fs::create_directories(root);
        // No test folder has an en_US variant, so under this locale getLayout's fallback ends at
        // the base file.
        fl::i18n::KwLocale::setGlobal("en_US.UTF-8");
        // Not getShared(): a changed "" entry stays inside this test.
        store = std::make_shared<UiConfiguration>();
    }
    void TearDown() override {
        fl::i18n::KwLocale::setGlobal("");
        // A folder that cannot be removed is left behind without failing the test.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Writes `text` to `relative` under the folder; returns its path.
    ustring write(const std::string& relative, const std::string& text) {
        // Missing parent folders are made on the way, so "conf/de_DE/layouts.json" needs no
        // preparation; an existing file is overwritten.
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return utf8_to_ustring(path.string());
    }
    // Only builds the path and creates nothing, which suits files that are meant to be missing or
    // are made by other means, such as mkfifo.
    ustring pathOf(const std::string& relative) const {
        return utf8_to_ustring((root / relative).string());
    }
    // Points the store's "" entry at `file`.
    void use(const ustring& file) { store->setLayoutConfigFile(u"", file); }

    fs::path root;
    std::shared_ptr<UiConfiguration> store;
};

// A file in the store's format holding the given layout elements.
std::string document(const std::string& layouts) {
    // The argument is pasted in as JSON text and may be of any kind, even a wrong one:
    // document("7") gives {"entries":[{"content":{"Layouts":7}}]}.
    return R"({"entries":[{"content":{"Layouts":)" + layouts + "}}]}";
}
// One element for document(): layout("A", "a") gives {"content":{"Name":"A","Title":"a"}}. Nothing
// is escaped, so name and title must not hold quotes or backslashes.
std::string layout(const std::string& name, const std::string& title = "t") {
    return R"({"content":{"Name":")" + name + R"(","Title":")" + title + R"("}})";
}
// The answer getLayout should give for layout(name, title): the inner object alone, without the
// "content" wrapper, with sorted keys and no white space.
ustring compact(const std::string& name, const std::string& title = "t") {
    return utf8_to_ustring(R"({"Name":")" + name + R"(","Title":")" + title + R"("})");
}

TEST_F(UiConfigurationTest, FreshStoreUsesTheInstallationDefaultForEveryProject) {
    const ustring installRoot =
        fl::filesystem::detail::make_native_form(fl::filesystem::get_install_path().native());
    // Joined as text, so the store has to return exactly this spelling and not just some path to
    // the same file.
    const ustring expected = installRoot + utf8_to_ustring(defaultFileSegments);
    for (const ustring project : {u"", u"/some/project", u"relative"}) {
        EXPECT_EQ(store->getLayoutConfigFile(project), expected);
    }
    // The build folder is an installation root: the shipped file is there.
    EXPECT_TRUE(fs::exists(fl::i18n::ustring_to_utf8(expected))) << "data files not copied";
}

TEST_F(UiConfigurationTest, SharedInstanceIsOneObjectWithItsNames) {
    auto first = UiConfiguration::getShared();
    auto second = UiConfiguration::getShared();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // A store built with make_shared, like the fixture's, is a separate object and does not become
    // the shared one.
    EXPECT_NE(first, store);
    EXPECT_EQ(first->sharedFromThis<UiConfiguration>(), first);
    EXPECT_EQ(first->getSharingType(), 0);
    EXPECT_EQ(first->getFullyQualifiedOcosTypeName(), "dashboard.internal.UiConfiguration");
    EXPECT_EQ(first->getServiceConnectorID(), u"UIConfigurationService");
}

TEST_F(UiConfigurationTest, SetLayoutConfigFilePerProjectAndForTheDefault) {
    const ustring original = store->getLayoutConfigFile(u"");
    store->setLayoutConfigFile(u"/p", u"x.json");
    EXPECT_EQ(store->getLayoutConfigFile(u"/p"), u"x.json");
    EXPECT_EQ(store->getLayoutConfigFile(u"/q"), original);
    // Keys are taken as given: another spelling of the same folder is another project.
    EXPECT_EQ(store->getLayoutConfigFile(u"/p/"), original);

    // The "" entry is looked up at query time: /q has no entry and follows the change at once,
    // while /p keeps its own x.json.
    store->setLayoutConfigFile(u"", u"y.json");
    EXPECT_EQ(store->getLayoutConfigFile(u"/q"), u"y.json");
    EXPECT_EQ(store->getLayoutConfigFile(u""), u"y.json");
    EXPECT_EQ(store->getLayoutConfigFile(u"/p"), u"x.json");

    store->setLayoutConfigFile(u"/p", u"z.json");
    EXPECT_EQ(store->getLayoutConfigFile(u"/p"), u"z.json");
}

// What a query should do with a file: return a value, throw type_error for valid JSON of the wrong
// shape, or throw parse_error for text that is not exactly one JSON value.
enum class Outcome { Value, TypeError, ParseError };

// Runs both queries on each file, because they differ in strictness. getLayout throws on a bad
// element it meets before the wanted layout; getLayoutNames ends there quietly and returns the
// names gathered so far. With the elements A, 5, B, asking for B throws at the 5, asking for A
// succeeds before reaching it, and the name list is just A. Text that does not parse makes both
// throw; a missing file gives both an empty answer.
TEST_F(UiConfigurationTest, FileStructures) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // no text: no file
        const char* wanted;
        Outcome layoutOutcome;
        // Compared only when layoutOutcome is Value; rows that throw leave it empty.
        ustring layoutResult;
        Outcome namesOutcome;
        std::vector<ustring> names;
    };
    const std::string ab = document("[" + layout("A", "a") + "," + layout("B", "b") + "]");
    // Two rows need a second look. Layouts given as an object is walked in sorted key order, so
    // "a" (Second) comes before "z" (First) although the text has them the other way round. The
    // NUL row passes a length of 5 to std::string, because without it the literal would end at its
    // leading NUL and add nothing.
    const Case cases[] = {
        {"missing file", std::nullopt, "A", Outcome::Value, u"", Outcome::Value, {}},
        {"empty object", "{}", "A", Outcome::Value, u"", Outcome::Value, {}},
        {"empty entries", R"({"entries":[]})", "A", Outcome::Value, u"", Outcome::Value, {}},
        {"entries element without content",
         R"({"entries":[{}]})",
         "A",
         Outcome::Value,
         u"",
         Outcome::Value,
         {}},
        {"empty array root", "[]", "A", Outcome::TypeError, u"", Outcome::Value, {}},
        {"entries an object",
         R"({"entries":{}})",
         "A",
         Outcome::TypeError,
         u"",
         Outcome::Value,
         {}},
        {"two layouts, second wanted",
         ab,
         "B",
         Outcome::Value,
         compact("B", "b"),
         Outcome::Value,
         {u"A", u"B"}},
        {"name in other letter case", ab, "b", Outcome::Value, u"", Outcome::Value, {u"A", u"B"}},
        {"Layouts as an object: values in key order",
         document(R"({"z":)" + layout("First") + R"(,"a":)" + layout("Second") + "}"),
         "First",
         Outcome::Value,
         compact("First"),
         Outcome::Value,
         {u"Second", u"First"}},
        {"Layouts a string", document(R"("A")"), "A", Outcome::TypeError, u"", Outcome::Value, {}},
        {"Layouts a number", document("7"), "A", Outcome::TypeError, u"", Outcome::Value, {}},
        {"Layouts null", document("null"), "A", Outcome::Value, u"", Outcome::Value, {}},
        {"numeric name before the wanted layout",
         document("[" + layout("A") + R"(,{"content":{"Name":5}},)" + layout("B") + "]"),
         "B",
         Outcome::TypeError,
         u"",
         Outcome::Value,
         {u"A"}},
        {"numeric name after the wanted layout",
         document("[" + layout("A") + R"(,{"content":{"Name":5}}])"),
         "A",
         Outcome::Value,
         compact("A"),
         Outcome::Value,
         {u"A"}},
        {"layout element a string",
         document(R"(["A",)" + layout("A") + "]"),
         "A",
         Outcome::TypeError,
         u"",
         Outcome::Value,
         {}},
        {"layout without a name",
         document(R"([{"content":{}},)" + layout("A") + "]"),
         "A",
         Outcome::TypeError,
         u"",
         Outcome::Value,
         {}},
        {"duplicates: first wins, both listed",
         document("[" + layout("A", "one") + "," + layout("A", "two") + "]"),
         "A",
         Outcome::Value,
         compact("A", "one"),
         Outcome::Value,
         {u"A", u"A"}},
        {"non-ASCII name",
         document("[" + layout("Übersicht") + "]"),
         "Übersicht",
         Outcome::Value,
         compact("Übersicht"),
         Outcome::Value,
         {u"Übersicht"}},
        {"trailing white space",
         ab + " \n\t",
         "A",
         Outcome::Value,
         compact("A", "a"),
         Outcome::Value,
         {u"A", u"B"}},
        {"trailing second value",
         ab + " {}",
         "A",
         Outcome::ParseError,
         u"",
         Outcome::ParseError,
         {}},
        {"trailing text", ab + "x", "A", Outcome::ParseError, u"", Outcome::ParseError, {}},
        {"NUL and junk after the value",
         ab + std::string("\0junk", 5),
         "A",
         Outcome::ParseError,
         u"",
         Outcome::ParseError,
         {}},
        {"comment", "// layouts\n" + ab, "A", Outcome::ParseError, u"", Outcome::ParseError, {}},
        {"empty file", "", "A", Outcome::ParseError, u"", Outcome::ParseError, {}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = "case" + std::to_string(index++) + ".json";
        // Every row has a file name of its own, so a row without text points at a path that no
        // earlier row has written.
        use(c.text ? write(file, *c.text) : pathOf(file));
        const ustring wanted = utf8_to_ustring(c.wanted);

        switch (c.layoutOutcome) {
            case Outcome::Value:
                EXPECT_EQ(store->getLayout(u"/any", wanted, u""), c.layoutResult);
                // No de_DE folder stands beside these files, so asking for that locale must change
                // nothing.
                EXPECT_EQ(store->getLayout(u"/any", wanted, u"de_DE"), c.layoutResult);
                break;
            case Outcome::TypeError:
                EXPECT_THROW(store->getLayout(u"/any", wanted, u""), alm::JsonType::type_error);
                break;
            case Outcome::ParseError:
                EXPECT_THROW(store->getLayout(u"/any", wanted, u""), alm::JsonType::parse_error);
                break;
        }
        // Only text that does not parse makes getLayoutNames throw. Rows where getLayout has a
        // type error take the other branch and expect a shorter or empty list.
        if (c.namesOutcome == Outcome::ParseError) {
            EXPECT_THROW(store->getLayoutNames(u"/any"), alm::JsonType::parse_error);
        } else {
            EXPECT_EQ(store->getLayoutNames(u"/any"), c.names);
        }
    }
}

// Both cases are type errors, and only the message tells them apart: a Name of 5 is reported as a
// number, an absent one as null.
TEST_F(UiConfigurationTest, ANameThatIsNotAStringIsTheLibrarysTypeError) {
    const struct {
        const char* name;
        std::string element;
        const char* text;
    } rows[] = {
        {"number", R"({"content":{"Name":5}})", "type must be string, but is number"},
        {"missing", R"({"content":{}})", "type must be string, but is null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        use(write("names.json", document("[" + row.element + "]")));
        try {
            store->getLayout(u"/any", u"A", u"");
            ADD_FAILURE() << "no error";
        } catch (const alm::JsonType::type_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("[json.exception.type_error.302] ") + row.text);
        }
    }
}

// A folder at the configured path is no error: loading it gives null, and both queries answer as
// they do for a file that does not exist.
TEST_F(UiConfigurationTest, UnreadableFileCountsAsMissing) {
    fs::create_directories(root / "folder.json");
    use(pathOf("folder.json"));
    EXPECT_EQ(store->loadConfigurationFromFile(pathOf("folder.json")), nullptr);
    EXPECT_EQ(store->getLayout(u"/any", u"A", u""), u"");
    EXPECT_TRUE(store->getLayoutNames(u"/any").empty());
}

// Runs `query` on a thread of its own, bounded: a query that blocks fails the test and is
// released by giving the FIFO `fifo` a writer, so the test never hangs.
template <class Query>
auto runBounded(const fs::path& fifo, Query query) {
    // The async policy is needed: a deferred task would start only in get(), and wait_for() would
    // never report it ready.
    auto answer = std::async(std::launch::async, query);
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the query blocked on " << fifo;
        // Opening a FIFO for reading waits for a writer, so opening the write end lets a stuck
        // query go on, and closing it gives the query end of file. With O_NONBLOCK this open
        // fails, and does not block in its turn, if no reader is there.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    // Waits for the query to end, so whatever it captured by reference is still alive while it
    // runs; an exception it threw is rethrown here.
    return answer.get();
}

TEST_F(UiConfigurationTest, AFileThatIsNotRegularCountsAsMissingWithoutBlocking) {
    const fs::path fifo = root / "fifo.json";
    // Nothing ever writes to this FIFO, so a plain open for reading would wait without end. An
    // empty answer in time shows that the store does not do that.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    use(pathOf("fifo.json"));
    EXPECT_EQ(runBounded(fifo, [&] { return store->getLayout(u"/any", u"A", u""); }), u"");
    EXPECT_TRUE(runBounded(fifo, [&] { return store->getLayoutNames(u"/any"); }).empty());
    // Reading /dev/null does not block but yields no text, and an empty regular file is a parse
    // error. The empty list therefore shows that the device was taken as missing and not read as
    // an empty file.
    use(u"/dev/null");
    EXPECT_TRUE(store->getLayoutNames(u"/any").empty());
}

TEST_F(UiConfigurationTest, LayoutTextIsCompactSortedAndRawUtf8) {
    use(write("c.json", R"({ "entries" : [ { "content" : { "Layouts" : [
        { "other": 1, "content" : {
            "Widgets" : [ { "Kind" : "chart", "Position" : { "Y" : 0, "X" : 4 } } ],
            "Title" : "Größe 😀 \u00e9 / \"q\"",
            "Name" : "L",
            "Grid" : { "Columns" : 12 },
            "Empty" : {}, "Null" : null, "Real" : 1.5, "Neg" : -3, "Flag" : true
        } } ] } } ] })"));
    const std::string expected =
        R"({"Empty":{},"Flag":true,"Grid":{"Columns":12},"Name":"L","Neg":-3,"Null":null,)"
        R"("Real":1.5,"Title":"Größe 😀 é / \"q\"",)"
        R"("Widgets":[{"Kind":"chart","Position":{"X":4,"Y":0}}]})";
    EXPECT_EQ(store->getLayout(u"", u"L", u""), utf8_to_ustring(expected));
}

TEST_F(UiConfigurationTest, EveryQueryReadsTheFileAgain) {
    const ustring file = write("live.json", document("[" + layout("A", "old") + "]"));
    use(file);
    EXPECT_EQ(store->getLayout(u"", u"A", u""), compact("A", "old"));
    // Same path, new text, and no new call of use(): the next queries must show the change, so
    // nothing parsed earlier may be kept.
    write("live.json", document("[" + layout("A", "new") + "," + layout("B") + "]"));
    EXPECT_EQ(store->getLayout(u"", u"A", u""), compact("A", "new"));
    EXPECT_EQ(store->getLayoutNames(u""), (std::vector<ustring>{u"A", u"B"}));
}

// Base file with A, B, C; a German variant with A only; a French one with A and B.
class LocalizedLayoutsTest : public UiConfigurationTest {
  protected:
    // The base set-up has to come first, because write() needs the folder and use() needs the
    // store. Each title names the file it stands in, so an answer shows where it was read.
    void SetUp() override {
        UiConfigurationTest::SetUp();
        use(write("conf/layouts.json",
                  document("[" + layout("A", "base") + "," + layout("B", "base") + "," +
                           layout("C", "base") + "]")));
        // A variant lies in a folder named after its locale, next to the base file and under the
        // same file name.
        write("conf/de_DE/layouts.json", document("[" + layout("A", "de") + "]"));
        write("conf/fr_FR/layouts.json",
              document("[" + layout("A", "fr") + "," + layout("B", "fr") + "]"));
    }
};

TEST_F(LocalizedLayoutsTest, VariantFirstThenGlobalLocaleThenBaseFile) {
    // The global locale (en_US) has no variant: the fallback reads the base file.
    EXPECT_EQ(store->getLayout(u"", u"A", u"de_DE"), compact("A", "de"));
    // B is not in the de_DE variant, so the search moves on to the file for the global locale.
    // That is en_US, which has no folder here, and so the base file answers.
    EXPECT_EQ(store->getLayout(u"", u"B", u"de_DE"), compact("B", "base"));
    EXPECT_EQ(store->getLayout(u"", u"A", u""), compact("A", "base"));
    EXPECT_EQ(store->getLayout(u"", u"Z", u"de_DE"), u"");
    // Other spellings of the same locale find the same folder.
    EXPECT_EQ(store->getLayout(u"", u"A", u"de-DE"), compact("A", "de"));
    EXPECT_EQ(store->getLayout(u"", u"A", u"de_DE.UTF-8"), compact("A", "de"));
    // A locale without a variant reads the base file.
    EXPECT_EQ(store->getLayout(u"", u"A", u"it_IT"), compact("A", "base"));
}

TEST_F(LocalizedLayoutsTest, GlobalLocaleVariantReplacesTheBaseFile) {
    fl::i18n::KwLocale::setGlobal("fr_FR.UTF-8");
    // B is missing from the de_DE variant, and the fallback now reads the fr_FR one. The base file
    // has a B too; its title "base" would show if it were read.
    EXPECT_EQ(store->getLayout(u"", u"B", u"de_DE"), compact("B", "fr"));
    EXPECT_EQ(store->getLayout(u"", u"A", u""), compact("A", "fr"));
    // C is only in the base file, which is not read while the global locale has a variant.
    EXPECT_EQ(store->getLayout(u"", u"C", u"de_DE"), u"");
    EXPECT_EQ(store->getLayout(u"", u"C", u""), u"");
}

TEST_F(LocalizedLayoutsTest, NamesAlwaysComeFromTheBaseFile) {
    fl::i18n::KwLocale::setGlobal("de_DE.UTF-8");
    // The de_DE variant holds only A, yet all three names are listed. A listed name is therefore
    // no promise that getLayout finds it, as C shows in the test above.
    EXPECT_EQ(store->getLayoutNames(u""), (std::vector<ustring>{u"A", u"B", u"C"}));
}

TEST_F(LocalizedLayoutsTest, LocalizedPathIsTheVariantOrTheFileUnchanged) {
    const ustring base = pathOf("conf//./layouts.json");  // not in native form
    // A variant that exists is returned in native form, without the doubled slash and the dot of
    // the input.
    EXPECT_EQ(store->getLocalizedConfigurationPath(base, u"fr_FR"),
              pathOf("conf/fr_FR/layouts.json"));
    // Without a variant the given text comes back as it was, odd spelling included, and an empty
    // path stays empty.
    EXPECT_EQ(store->getLocalizedConfigurationPath(base, u"it_IT"), base);
    EXPECT_EQ(store->getLocalizedConfigurationPath(u"", u"de_DE"), u"");
}

TEST_F(LocalizedLayoutsTest, VariantThatCannotBeCheckedCountsAsMissing) {
    // A folder that links to itself: checking a file inside it fails with a link loop.
    fs::create_directory_symlink("it_IT", root / "conf" / "it_IT");
    const ustring base = pathOf("conf/layouts.json");
    // Proves the set-up: the framework's own exists() throws for this path, so the lookups below
    // have an error to turn into "missing", not just a file that is absent.
    ASSERT_THROW(fl::filesystem::exists(pathOf("conf/it_IT/layouts.json")), std::system_error);
    EXPECT_EQ(store->getLocalizedConfigurationPath(base, u"it_IT"), base);
    EXPECT_EQ(store->getLayout(u"", u"A", u"it_IT"), compact("A", "base"));
}

TEST_F(LocalizedLayoutsTest, VariantThatIsNotARegularFileCountsAsMissing) {
    const fs::path fifo = root / "conf" / "it_IT" / "layouts.json";
    fs::create_directories(fifo.parent_path());
    // The two variants have the wrong kind of file in the right place: a FIFO for it_IT and a
    // folder for es_ES.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(root / "conf" / "es_ES" / "layouts.json");
    EXPECT_EQ(runBounded(fifo, [&] { return store->getLayout(u"", u"B", u"it_IT"); }),
              compact("B", "base"));
    EXPECT_EQ(store->getLayout(u"", u"B", u"es_ES"), compact("B", "base")) << "a folder";
    // Moves the FIFO to the other lookup: with an empty locale argument, it is now the global
    // locale that leads to it, and the base file must still answer.
    fl::i18n::KwLocale::setGlobal("it_IT.UTF-8");
    EXPECT_EQ(runBounded(fifo, [&] { return store->getLayout(u"", u"C", u""); }),
              compact("C", "base"));
}

// A locale becomes a folder name, so text that is no locale name throws and does not merely count
// as having no variant. Taken as a path, "../conf" would lead from conf straight back to the base
// file.
TEST_F(LocalizedLayoutsTest, LocaleThatIsNoLocaleNameIsRefused) {
    for (const ustring locale : {u"../conf", u"de_DE/..", u"x y"}) {
        EXPECT_THROW(store->getLayout(u"", u"A", locale), std::invalid_argument);
    }
}

TEST_F(UiConfigurationTest, ShippedDefaultLayouts) {
    const std::vector<ustring> names = store->getLayoutNames(u"");
    // Names and order are both fixed here, so a layout added to the shipped file, renamed or moved
    // needs a change in this list.
    EXPECT_EQ(names, (std::vector<ustring>{u"Overview", u"Analysis", u"Reports"}));
    for (const ustring& name : names) {
        SCOPED_TRACE(fl::i18n::ustring_to_utf8(name));
        const ustring text = store->getLayout(u"", name, u"");
        // Stops before the parse below, which would throw on an empty text.
        ASSERT_FALSE(text.empty());
        const auto layout = alm::JsonType::parse(fl::i18n::ustring_to_utf8(text));
        EXPECT_EQ(layout.at("Name").get<std::string>(), fl::i18n::ustring_to_utf8(name));
        EXPECT_EQ(layout.at("Grid").at("Columns"), 12);
        ASSERT_FALSE(layout.at("Widgets").empty());
        for (const auto& widget : layout.at("Widgets")) {
            const auto& position = widget.at("Position");
            // A widget must end within the 12 columns: X 8 with W 4 just fits, while X 9 with W 4
            // reaches 13 and fails.
            EXPECT_LE(position.at("X").get<int>() + position.at("W").get<int>(), 12)
                << widget.dump();
            EXPECT_TRUE(widget.at("Data").at("serviceClass").is_string()) << widget.dump();
        }
    }
    // The German variant translates titles.
    for (const auto& [name, title] : {std::pair{u"Overview", "Projektübersicht"},
                                      std::pair{u"Reports", "Berichte und Konfiguration"}}) {
        // getLayout falls back without saying so; the translated title is the evidence that the
        // German variant was read.
        const auto localized =
            alm::JsonType::parse(fl::i18n::ustring_to_utf8(store->getLayout(u"", name, u"de_DE")));
        EXPECT_EQ(localized.at("Title"), title);
    }
}

// The layout names of a file in the store's format, in file order.
std::vector<std::string> layoutNamesIn(const fs::path& file) {
    // Reads the file without the store and more strictly: at() throws on a missing member, where
    // getLayoutNames would end its list early and hide the fault in the data.
    std::ifstream stream(file, std::ios::binary);
    const alm::JsonType document = alm::JsonType::parse(stream);
    std::vector<std::string> names;
    for (const auto& entry : document.at("entries")) {
        for (const auto& element : entry.at("content").at("Layouts")) {
            names.push_back(element.at("content").at("Name").get<std::string>());
        }
    }
    return names;
}

// A layout missing from a shipped variant cannot be loaded at all while that variant's
// locale is the global one: the fallback ends at the global locale's variant.
TEST_F(UiConfigurationTest, EveryShippedVariantHasEveryLayout) {
    const fs::path base(fl::i18n::ustring_to_utf8(store->getLayoutConfigFile(u"")));
    const std::vector<std::string> expected = layoutNamesIn(base);
    int variants = 0;
    // Variants are found by walking the folders beside the base file, so a new locale is covered
    // without a change here.
    for (const auto& folder : fs::directory_iterator(base.parent_path())) {
        const fs::path variant = folder.path() / base.filename();
        if (!folder.is_directory() || !fs::exists(variant)) {
            continue;
        }
        ++variants;
        const std::string locale = folder.path().filename().string();
        SCOPED_TRACE(locale);
        // Vectors are compared, so a variant must list the layouts in the base file's order as
        // well.
        EXPECT_EQ(layoutNamesIn(variant), expected);
        // The folder name becomes the global locale and the locale argument stays empty, so
        // getLayout has only this variant to read, and a layout it lacks comes back as empty text.
        fl::i18n::KwLocale::setGlobal(locale + ".UTF-8");
        for (const std::string& name : expected) {
            EXPECT_FALSE(store->getLayout(u"", utf8_to_ustring(name), u"").empty()) << name;
        }
    }
    // Without this check the test would pass when the loop found no variant at all.
    EXPECT_GE(variants, 1) << "no variant found next to " << base;
}

}  // namespace

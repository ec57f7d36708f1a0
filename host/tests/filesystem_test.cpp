/*
 * Checks path text handling, existence checks, stream opening and the lookup of the install path,
 * mostly against the real file system. The path cases work on text alone, except one that needs
 * the current directory; the file cases run in a temporary folder made before each test and
 * deleted after it. Opens that could block on a FIFO or a pipe run on a second thread with a time
 * limit. The install path test changes process-wide state, both the setting and an environment
 * variable, so it clears the one and puts back the other.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "fl/filesystem/filesystem.hpp"
#include "fl/i18n/Unicode.hpp"

namespace fs = fl::filesystem;
using fl::i18n::ustring_to_utf8;
using fl::i18n::utf8_to_ustring;

namespace {

// A fresh folder per test, removed afterwards.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "orlix-fs-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the pattern must be writable and is
        // copied to root only after the call has succeeded.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    ustring at(const std::string& relative) const { return utf8_to_ustring(root + "/" + relative); }
    // Creates the parent folders first, because an ofstream makes a file but not the folders above
    // it. The temporary stream closes at the end of its statement, so the text can be read as soon
    // as write returns.
    void write(const std::string& relative, const std::string& text) const {
        std::filesystem::create_directories(
            std::filesystem::path(root + "/" + relative).parent_path());
        std::ofstream(root + "/" + relative) << text;
    }
    std::string root;
};

}  // namespace

TEST(PathText, NativeFormParentFilenameAndJoin) {
    struct Row {
        const char* name;
        ustring input, native, parent, filename;
    };
    // The native form is normalised, while parent and filename are cut from the text as given:
    // /a//./b///c becomes /a/b/c, but its parent is still /a//./b. Dot-dot stays, since dropping
    // /a/.. as text would lead elsewhere if /a were a symbolic link.
    const Row rows[] = {
        {"plain", u"/a/b/c.json", u"/a/b/c.json", u"/a/b", u"c.json"},
        {"trailing separator", u"/a/b/", u"/a/b", u"/a", u"b"},
        {"doubled separators and dot", u"/a//./b///c", u"/a/b/c", u"/a//./b", u"c"},
        {"dot-dot is kept", u"/a/../b", u"/a/../b", u"/a/..", u"b"},
        {"root", u"/", u"/", u"", u""},
        {"directly under root", u"/x", u"/x", u"/", u"x"},
        {"empty", u"", u"", u"", u""},
        {"non-ASCII", u"/d\u00e9j\u00e0/\u6587\u4ef6", u"/d\u00e9j\u00e0/\u6587\u4ef6",
         u"/d\u00e9j\u00e0", u"\u6587\u4ef6"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows are absolute or empty, so asking for an absolute path changes none of them; in
        // particular, empty text does not turn into the current directory.
        EXPECT_EQ(fs::detail::make_native_form(row.input, true), row.native);
        EXPECT_EQ(fs::detail::extract_parent_path(row.input), row.parent);
        EXPECT_EQ(fs::detail::extract_filename(row.input), row.filename);
    }
    EXPECT_EQ(fs::detail::extract_parent_path(u"name"), u"");
    EXPECT_EQ(fs::detail::extract_filename(u"name"), u"name");

    // Relative paths: made absolute only on request.
    EXPECT_EQ(fs::detail::make_native_form(u"./x//y/", false), u"x/y");
    EXPECT_EQ(fs::detail::make_native_form(u".", false), u".");
    const ustring cwd = utf8_to_ustring(std::filesystem::current_path().string());
    EXPECT_EQ(fs::detail::make_native_form(u"x/y", true), cwd + u"/x/y");

    // Joining: one separator, empty parts skipped, an absolute right part stays below the left.
    EXPECT_EQ((fs::basic_path(u"/a") / u"b" / u"c.json").native(), u"/a/b/c.json");
    EXPECT_EQ((fs::basic_path(u"/a/") / u"b").native(), u"/a/b");
    EXPECT_EQ((fs::basic_path(u"/a") / u"").native(), u"/a");
    EXPECT_EQ((fs::basic_path(u"") / u"b").native(), u"b");
    EXPECT_EQ((fs::basic_path(u"/a") / u"/etc").native(), u"/a/etc");

    EXPECT_EQ(fs::basic_path(u"/a"), fs::basic_path(ustring(u"/a")));
    // Comparison sees the trailing separator, although both paths have the native form /a.
    EXPECT_NE(fs::basic_path(u"/a"), fs::basic_path(u"/a/"));
    EXPECT_LT(fs::basic_path(u"/a"), fs::basic_path(u"/b"));
    // The access form is a narrow UTF-8 string: U+00E9 becomes the two bytes C3 A9, and the
    // doubled and trailing separators are gone.
    EXPECT_EQ(fs::detail::make_native_access_form_with_cleanup(u"/d\u00e9//x/"), "/d\xc3\xa9/x");
}

TEST_F(TempDir, ExistsAndStreamOpenFilesByHostPath) {
    write("d\xc3\xa9j\xc3\xa0/config.json", "{\"a\": 1}");
    const ustring file = at("d\xc3\xa9j\xc3\xa0/config.json");

    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(at("d\xc3\xa9j\xc3\xa0")));
    EXPECT_FALSE(fs::exists(at("missing.json")));
    EXPECT_FALSE(fs::exists(u""));
    // A component that is a file: nothing can exist below it.
    EXPECT_FALSE(fs::exists(file + u"/below"));
    // An embedded NUL must not be cut short to the existing file's name.
    EXPECT_FALSE(fs::exists(file + ustring(1, u'\0') + u".txt"));

    fs::basic_ifstream byPath(fs::basic_path(file), std::ios::in);
    ASSERT_TRUE(byPath.is_open());
    std::string text((std::istreambuf_iterator<char>(byPath)), {});
    EXPECT_EQ(text, "{\"a\": 1}");

    fs::basic_ifstream byAccessForm(fs::detail::make_native_access_form_with_cleanup(file));
    EXPECT_TRUE(byAccessForm.is_open());
    // A failed open is not thrown; it shows only in is_open.
    fs::basic_ifstream missing(fs::basic_path(at("missing.json")));
    EXPECT_FALSE(missing.is_open());
    fs::basic_ifstream truncated(fs::basic_path(file + ustring(1, u'\0') + u"x"));
    EXPECT_FALSE(truncated.is_open());
}

// Opens `name` on a thread of its own and answers whether the stream opened. An open or read
// that blocks fails the test and is then released by `release` (which gives the FIFO a writer
// and ends the pipe), so the test never hangs.
bool openBounded(const std::string& name, const std::function<void()>& release) {
    // The async policy is needed: a deferred task would run only inside get, where the time limit
    // has no effect.
    auto opened = std::async(std::launch::async, [name] {
        fs::basic_ifstream stream(name);
        return stream.is_open();
    });
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "opening '" << name << "' blocked";
        // Must come before get, which waits for the thread and would otherwise hang on the blocked
        // open.
        release();
    }
    return opened.get();
}

TEST_F(TempDir, StreamOpensOnlyBoundedRegularFilesAndNeverBlocks) {
    write("ok.json", "{}");
    write("folder/x.json", "{}");
    const std::string fifo = root + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, root + "/link-to-fifo");
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const std::string atCap = root + "/at-cap.json";
    const std::string overCap = root + "/over-cap.json";
    // The comma expression first creates the empty file and then yields its path, so the file
    // exists when resize_file sets its length. The two files differ by one byte, which puts the
    // last accepted and the first refused size side by side.
    std::filesystem::resize_file((write("at-cap.json", ""), atCap),
                                 fs::basic_ifstream::maxFileSize);
    std::filesystem::resize_file((write("over-cap.json", ""), overCap),
                                 fs::basic_ifstream::maxFileSize + 1);

    struct Row {
        const char* name;
        std::string path;
        bool opens;
    };
    // The pipe is named through its descriptor under /proc. Its write end stays open during the
    // loop, so a read would wait for data instead of meeting the end of the file.
    const Row rows[] = {
        {"regular file", root + "/ok.json", true},
        {"file of exactly the cap", atCap, true},
        {"file over the cap", overCap, false},
        {"folder", root + "/folder", false},
        {"FIFO without a writer", fifo, false},
        {"symbolic link to a FIFO", root + "/link-to-fifo", false},
        {"character device", "/dev/null", false},
        {"pipe with its writer open, as standard input can be",
         "/proc/self/fd/" + std::to_string(pipeEnds[0]), false},
    };
    // Opening the FIFO for writing wakes a reader stuck in open; with O_NONBLOCK this call fails
    // at once if there is no reader, instead of blocking too. Closing the write end of the pipe
    // gives a stuck read its end of file.
    const auto release = [&] {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
        ::close(pipeEnds[1]);
        // Marks the write end as closed, so that the end of the test does not close the same
        // number again.
        pipeEnds[1] = -1;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(openBounded(row.path, release), row.opens);
    }
    EXPECT_TRUE(fs::is_regular_file(utf8_to_ustring(root + "/ok.json")));
    EXPECT_FALSE(fs::is_regular_file(utf8_to_ustring(fifo)));
    EXPECT_FALSE(fs::is_regular_file(at("folder")));
    // A missing path is simply not a regular file; it is no error here.
    EXPECT_FALSE(fs::is_regular_file(at("missing")));
    ::close(pipeEnds[0]);
    if (pipeEnds[1] >= 0) {
        ::close(pipeEnds[1]);
    }
}

TEST_F(TempDir, ExistsReportsAFailedCheckAsAnError) {
    // A symbolic-link loop is neither there nor missing: the check itself fails.
    std::filesystem::create_symlink(root + "/loop", root + "/loop");
    EXPECT_THROW(fs::exists(at("loop/x")), std::system_error);
}

TEST(InstallPath, SettingThenEnvironmentThenProgramFolder) {
    const char* saved = std::getenv("ORLIX_ROOT");
    // Copied at once, because the later setenv and unsetenv calls may invalidate the pointer that
    // getenv returned.
    const std::string savedValue = saved ? saved : "";

    fs::set_install_path(u"/opt/orlix//");
    EXPECT_EQ(fs::get_install_path().native(), u"/opt/orlix");

    // An empty setting counts as none, so the environment variable is used next; otherwise
    // /opt/orlix would still win. It also leaves the setting cleared for later tests.
    fs::set_install_path(u"");
    ::setenv("ORLIX_ROOT", "/srv/orlix/", 1);
    EXPECT_EQ(fs::get_install_path().native(), u"/srv/orlix");

    // Tests run from <build>/tests, so without a setting the root is that folder.
    ::unsetenv("ORLIX_ROOT");
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(fs::get_install_path().native(), utf8_to_ustring(exe.parent_path().string()));

    if (saved) {
        ::setenv("ORLIX_ROOT", savedValue.c_str(), 1);
    }
}

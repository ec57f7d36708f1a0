/*
 * A test holds a ScratchFolder and names files in it with operator/; the folder lasts as long as
 * the object, so whatever uses it has to finish first.
 */
#pragma once

// A folder of a test's own, removed with what it holds, and a file's whole text.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orlix::program::test {

class ScratchFolder {
  public:
    ScratchFolder() {
        // mkdtemp overwrites the X's in place, hence a writable string.
        std::string name = (std::filesystem::temp_directory_path() / "orlix-test-XXXXXX").string();
        EXPECT_NE(mkdtemp(name.data()), nullptr);
        path_ = name;
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    // A copy's destructor would remove the folder under the other object.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// A file that can't be opened gives empty text, not an error.
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace orlix::program::test

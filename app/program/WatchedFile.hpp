#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

// Whether a file changed since it was last looked at, from what stat(2) says of it: its device
// and inode (a file replaced through a rename is a new one), its size and its modification time
// to the nanosecond. Meant to be polled on a timer, so that no request pays for a look at the
// disk; a change is seen at the first look after it. Used for the grants file and the token
// file, both replaced whole whenever they change.
//
// Not thread-safe: one owner polls it.
namespace orlix::program {

class WatchedFile {
  public:
    explicit WatchedFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    // True at the first call, then whenever the file differs from the previous call; a missing
    // (or unreachable) file is a state of its own.
    bool changed();

  private:
    struct Seen {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified {};
        bool operator==(const Seen& other) const;
    };

    std::filesystem::path path_;
    std::optional<std::optional<Seen>> seen_;  // outer: looked at; inner: the file was there
};

}  // namespace orlix::program

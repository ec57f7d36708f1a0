#pragma once

#include <sys/stat.h>

#include <filesystem>

// Files' permission bits, and a umask set for the length of a test body.
namespace orlix::testing {

// The permission bits of `file` (not following a link); 07777 when it cannot be checked.
inline mode_t modeOf(const std::filesystem::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

// Sets the process's umask while it lives. The umask is the process's: no other thread of the
// test may create files meanwhile.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    const mode_t previous_;
};

}  // namespace orlix::testing

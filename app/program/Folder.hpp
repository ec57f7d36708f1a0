#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Descriptor.hpp"

// A folder held open, for the files that hold a secret (the access token): the token file's
// folder and the runtime folder. It is reached following no other user's symbolic link (see
// TrustedLinks.hpp), and its files are made, read and removed through the descriptor, so that
// moving or replacing the folder's name later changes nothing. Its files are this user's, mode
// 0600, written whole; one that is not this user's, or that group or others can read or write,
// is refused.
//
// Errors throw std::system_error (what a system call reported: ENOENT for a missing name) or
// std::runtime_error (a refusal: another user's file, folder or link; a mode; a type), each
// naming the path and saying why.
namespace orlix::program {

class Folder {
  public:
    // The folder `path`, whoever owns it.
    static Folder open(const std::filesystem::path& path);

    // The folder `path`, which must be this user's; its mode is made 0700. Missing folders on
    // the way are created (0700) when `createMissing`.
    static Folder openPrivate(const std::filesystem::path& path, bool createMissing);

    const std::filesystem::path& path() const { return path_; }

    // Replaces `name` with `text` through a temporary file and a rename, so that a reader sees
    // the old or the new text, never part of one.
    void writeFile(const std::string& name, std::string_view text) const;

    // Creates `name` with `text`, published whole (a temporary file linked to the name); false
    // (and nothing written) when the name exists already, as a dangling symbolic link too.
    bool createFile(const std::string& name, std::string_view text) const;

    // The text of `name`, a regular file of this user of at most `maxBytes` that group and
    // others can neither read nor write. A symbolic link is followed as TrustedLinks.hpp says.
    std::string readFile(const std::string& name, std::size_t maxBytes) const;

    // An exclusive lock (flock) on `name`, a file of this user created (0600) when missing,
    // held until the descriptor handed back is closed. Waits for another holder.
    Descriptor lockFile(const std::string& name) const;

    // What `name` is, not following a link; none when there is no such name.
    std::optional<struct stat> statusOf(const std::string& name) const;

    // The names in the folder, "." and ".." left out.
    std::vector<std::string> names() const;

    // Removes `name`, if it is there.
    void removeFile(const std::string& name) const noexcept;

  private:
    Folder(Descriptor fd, std::filesystem::path path);

    Descriptor fd_;
    std::filesystem::path path_;
};

}  // namespace orlix::program

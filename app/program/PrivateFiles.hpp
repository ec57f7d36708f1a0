#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Files that hold a secret (the access token): folders of mode 0700 and files of mode 0600,
// so that other users of the machine cannot read them.
namespace orlix::program {

// Creates `folder` and its missing parents with mode 0700. An existing `folder` must be a
// directory of this user; it is set to 0700. Throws std::runtime_error saying what is wrong.
void makePrivateFolder(const std::filesystem::path& folder);

// Replaces `file` with `text` (mode 0600) through a temporary file in the same folder and a
// rename, so that a reader sees the old or the new text, never part of one. Throws
// std::system_error.
void writePrivateFile(const std::filesystem::path& file, std::string_view text);

// Creates `file` with `text` and mode 0600, published whole (a temporary file in the same
// folder linked to the name), so that a reader sees no file or all of it; false (and nothing
// written) when the name exists already, as a dangling symbolic link too: nothing is created
// through one. Throws std::system_error for other errors.
bool createPrivateFile(const std::filesystem::path& file, std::string_view text);

// The text of a regular file of at most `maxBytes`. When `onlyOwnerMayRead`, a file that
// group or others can read or write is refused. Throws std::runtime_error saying what is wrong
// (a missing file: std::filesystem::filesystem_error with errc::no_such_file_or_directory).
std::string readSmallFile(const std::filesystem::path& file, std::size_t maxBytes,
                          bool onlyOwnerMayRead);

}  // namespace orlix::program

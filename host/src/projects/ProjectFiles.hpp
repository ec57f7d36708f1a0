#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// How the stand-in services write into a project folder: a file that a reader (or a crash)
// must see whole is replaced through a temporary file in its own folder and a rename, so that
// the name holds the old text or the new one, never part of either.
//
// Errors throw std::system_error naming the path. Any thread; two writers of one file must be
// serialised by their caller.
namespace alm::detail {

// The whole text of a regular file; none when there is none (or it cannot be read).
std::optional<std::string> readTextFile(const std::filesystem::path& file);

// Replaces (or creates) `file` with `text`: written to a temporary file beside it, flushed to
// the disk, renamed over the name. Missing folders on the way are created.
void replaceFile(const std::filesystem::path& file, std::string_view text);

}  // namespace alm::detail

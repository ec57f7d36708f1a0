#pragma once

#include "fl/filesystem/basic_path.hpp"

// File-system queries and the installation root.
//
// The installation root is, in this order: the path set with set_install_path() (the program's
// option, or a test); else the environment variable ORLIX_ROOT; else the running program's own
// folder (the folder above it when the program sits in a "bin" folder). Safe on any thread.
namespace fl::filesystem {

basic_path get_install_path();
// An empty path clears the setting, so the environment decides again.
void set_install_path(const basic_path& root);

// Whether something exists at `path`. A missing entry, an empty path, or a path through a
// component that is not a folder gives false; any other failure of the check (no permission to
// search a folder, a name too long, a symbolic-link loop) throws std::system_error.
bool exists(const basic_path& path);
// Whether `path` names a regular file (after following symbolic links). Anything else that
// exists there (a folder, a FIFO, a device) gives false; failures as for exists().
bool is_regular_file(const basic_path& path);

}  // namespace fl::filesystem

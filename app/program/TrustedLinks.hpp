#pragma once

#include <filesystem>
#include <string>

#include "Descriptor.hpp"

// Opening a path that leads to a secret (the token file, the runtime folder) so that no other
// user can redirect it: a symbolic link is followed only when this user or root owns it, since
// another user's link would let that user choose the file. Each link is judged on a descriptor
// of the link itself, and every name is opened with O_NOFOLLOW relative to the folder reached
// so far, so that nothing can be swapped in between the check and the use.
//
// Both throw std::system_error with the failing call's errno (ENOENT: no such file) and
// std::runtime_error naming a symbolic link that another user owns.
namespace orlix::program {

enum class MissingFolders { Refuse, Create };

// `path` opened with `flags` (O_NOFOLLOW and O_CLOEXEC are added). With MissingFolders::Create,
// folders missing among the path's own names are created with mode 0700; none is created
// through a link.
Descriptor openFollowingTrustedLinks(const std::filesystem::path& path, int flags,
                                     MissingFolders missing = MissingFolders::Refuse);

// `name` in the open folder `folder` (whose path `folderPath` the messages show), as above.
Descriptor openFollowingTrustedLinksIn(int folder, const std::filesystem::path& folderPath,
                                       const std::string& name, int flags);

}  // namespace orlix::program

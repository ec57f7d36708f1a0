#pragma once

#include <string>

#include "Folder.hpp"

namespace orlix::program {

// Opens `url` in the user's browser when one can be found: the program named by $BROWSER
// (its first ':'-separated entry), else xdg-open when a display is available. The browser is
// started detached (no shell, its output to /dev/null, no child left to reap) and with no
// signal blocked or ignored, whatever serve blocks to wait for its stop. Returns whether one
// was started.
//
// The browser is given the file `redirectName` in the private `folder` (written here, mode
// 0600, a page that goes on to `url`) rather than `url` itself: a command line is visible to
// every user of the machine, and the link holds the access token. The caller removes the file
// when it is no longer needed.
bool openBrowser(const std::string& url, const Folder& folder, const std::string& redirectName);

}  // namespace orlix::program

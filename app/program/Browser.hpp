#pragma once

#include <string>

namespace orlix::program {

// Opens `url` in the user's browser when one can be found: the program named by $BROWSER
// (its first ':'-separated entry), else xdg-open when a display is available. The browser is
// started detached (no shell, its output to /dev/null, no child left to reap). Returns whether
// one was started.
bool openBrowser(const std::string& url);

}  // namespace orlix::program

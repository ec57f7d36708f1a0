#pragma once

#include <boost/signals2/connection.hpp>

// Points the module's layout store at each project's own layout file, so that a project whose
// layout was saved once (it then has a file of its own, recorded in its project.json) shows
// that file's dashboards, after a restart too: for the projects already open when it is made,
// and then whenever the project observer reports a file (a project with one opening, a first
// save). A script may point a project elsewhere afterwards; the store keeps the last setting.
//
// The store is the module's host class, reached through the class system; without the module
// loaded there is nothing to point. Store errors are written to standard error.
//
// Threads: made and destroyed on the main thread. The observer may report on any thread; the
// store is then set on the main thread, and the reporting thread (a save) waits for that (at
// most a few seconds), so that a page that reloads after its save reads the saved file.
namespace orlix::lua {

class LayoutFileBinding {
  public:
    LayoutFileBinding();
    ~LayoutFileBinding();
    LayoutFileBinding(const LayoutFileBinding&) = delete;
    LayoutFileBinding& operator=(const LayoutFileBinding&) = delete;

  private:
    boost::signals2::connection connection_;
};

}  // namespace orlix::lua

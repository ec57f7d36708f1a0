#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "alm/JsonType.hpp"

// The project's own layout configuration file: reading a layout with the version of the files
// it came from, and saving one into the project.
//
// A project uses the installation's shipped layout file (or the one a caller names as the
// source) until its first save. That save copies the file with its locale variants into
// `<project>/dashboard/layouts/` and records the copy in project.json ("layoutFile"), so that
// a restarted host uses it; the shipped files are only ever read. Every later save writes the
// project's copy.
//
// A save is checked first (the layout rules, LayoutRules.hpp; the version it started from) and
// writes nothing when refused. The files it changes are replaced as one set (ProjectFiles.hpp:
// every file new, or every file as it was), each file's previous text kept beside it as
// `<file>.bak`. The layout goes into the variant of the save's locale, else one of its
// language ("de" finds de_DE), where that variant holds the layout, else into the base file;
// the other files get the new arrangement with the texts they had for the widgets they knew,
// so that every variant keeps the same widgets and its own language. A file keeps its member
// order and every layout the save did not change reads as before.
//
// The layouts are found as the module's layout store finds them: entries[0].content.Layouts,
// an array of {"content": layout} or an object whose members' values are those (searched in
// key order). A file without "Layouts" (`{}`, `{"entries": []}`) reads as holding no layout
// and cannot be saved into; a file of another shape (`[]`) is refused.
//
// The version is a hash of the texts of the base file and all its variants, so that a change
// to any of them since a page read the layout is a conflict.
//
// project.json's "layoutFile" is outside input: one that is absolute, holds "..", or resolves
// outside the project folder is never read nor written (logged once; a save is refused).
//
// Thread safety: any thread; reads and saves of one project are serialised by its own lock (a
// save reads, checks and writes as one step), and across processes (two hosts serving one
// project) by the lock file `lockFile`: exclusive for a save, shared for a read. Errors: the
// host's service errors (see the .cpp), and std::system_error from the file system.
namespace alm::detail {

class ProjectLayouts {
  public:
    // Where a project's first save puts its copy, relative to the project folder.
    static constexpr const char* ownFolder = "dashboard/layouts";
    // The lock that hosts sharing the project folder take turns on, relative to it.
    static constexpr const char* lockFile = "dashboard/layouts.lock";

    explicit ProjectLayouts(std::filesystem::path project);

    // The project's own layout file as project.json records it, or none (also when what it
    // records is not inside the project).
    std::optional<std::filesystem::path> ownFile() const;

    // {"layout": the layout's object or null, "version", "file", "locale": the variant folder
    // it came from or ""}. `sourceFile`: the file to read while the project has none of its
    // own ("" for the installation's).
    JsonType read(const std::string& layoutName, const std::string& locale,
                  const std::string& sourceFile) const;

    struct Saved {
        JsonType reply;              // {"version", "file", "locale"}
        bool madeOwnFile = false;    // this save copied the files into the project
        std::filesystem::path file;  // the project's base file
    };
    // Saves `layout` (replacing the layout of its Name, or adding it at the end).
    Saved save(const JsonType& layout, const std::string& version, const std::string& locale,
               bool overwrite, const std::string& sourceFile);

  private:
    // project.json's "layoutFile": the file inside the project, or why it is refused.
    struct OwnFile {
        std::optional<std::filesystem::path> file;
        std::optional<std::string> refused;
    };
    OwnFile ownFileEntry() const;
    std::filesystem::path baseFile(const std::string& sourceFile) const;
    // The file a project without its own uses: `sourceFile`, else the installation's.
    static std::filesystem::path sharedFile(const std::string& sourceFile);

    const std::filesystem::path project_;
    mutable std::mutex mutex_;  // a read sees the files before or after a save, never between
    mutable std::atomic<bool> warnedOutside_{false};
};

}  // namespace alm::detail

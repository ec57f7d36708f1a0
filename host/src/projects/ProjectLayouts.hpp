#pragma once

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
// writes nothing when refused. Each file it changes is replaced whole (temporary file, rename),
// its previous text kept beside it as `<file>.bak`. The layout goes into the variant of the
// save's locale, else one of its language ("de" finds de_DE), where that variant holds the
// layout, else into the base file; the other files get the new arrangement with the texts they had
// for the widgets they knew, so that every variant keeps the same widgets and its own language.
//
// The version is a hash of the texts of the base file and all its variants, so that a change
// to any of them since a page read the layout is a conflict.
//
// Thread safety: any thread; reads and saves of one project are serialised by its own lock (a
// save reads, checks and writes as one step). Errors: the host's service errors (see the .cpp), and
// std::system_error from the file system.
namespace alm::detail {

class ProjectLayouts {
  public:
    // Where a project's first save puts its copy, relative to the project folder.
    static constexpr const char* ownFolder = "dashboard/layouts";

    explicit ProjectLayouts(std::filesystem::path project);

    // The project's own layout file as project.json records it, or none.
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
    std::filesystem::path baseFile(const std::string& sourceFile) const;

    const std::filesystem::path project_;
    mutable std::mutex mutex_;  // a read sees the files before or after a save, never between
};

}  // namespace alm::detail

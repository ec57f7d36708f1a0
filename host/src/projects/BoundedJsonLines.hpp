#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "alm/JsonType.hpp"

// A bounded record of JSON objects kept in the project folder, so that it outlasts the host:
// one object a line, appended as each comes. The run history (`dashboard/runs.jsonl`) and the
// journal (`dashboard/journal.jsonl`) are two of them.
//
// Bounded: the newest `kept` entries count. The file may grow to twice that many lines; the
// append that passes it rewrites the file with the newest `kept` (temporary file, rename).
// The file is read a chunk at a time, so its size bounds neither what is held nor what is
// kept. A torn last line (the host killed mid-write), a line longer than kMaxLineBytes or
// nested too deeply, and any other line that is not a JSON object are skipped (and logged,
// with their line number) when the file is read; the next append starts on a fresh line.
//
// Written as every project file is (ProjectFiles.hpp): created 0600 (less the umask), its mode
// kept through a compaction, and never through a symbolic link in the project.
//
// A file that cannot be written (a read-only project, a link on its way) costs the entries'
// persistence, not the entries: they are kept in memory and the failure is logged once. So does
// a file that is there but cannot be read to its end (not a regular file, a read error): it is
// logged and left as it is, never rewritten with fewer entries than it holds.
//
// Thread safety: every member may be called from any thread; one lock guards memory and file.
namespace metric::detail {

class BoundedJsonLines {
  public:
    // An entry is some hundred bytes; a longer line is none that this host wrote.
    static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

    // Reads what `file` (relative to the project folder) holds. `kept` at least 1; `label`
    // names the record in log lines ("the run history").
    BoundedJsonLines(const std::filesystem::path& project, std::filesystem::path file,
                     std::size_t kept, std::string label);

    void append(const alm::JsonType& entry);
    // The same, but while there is no file the entry is kept in memory only, and written
    // before the next append()'s: for entries that alone are no reason to create the file.
    void appendDeferred(const alm::JsonType& entry);

    // Returns false to stop the visit.
    using Visitor = std::function<bool(const alm::JsonType& entry)>;
    // The entries, newest first, under the lock: `visit` must not call back into this object.
    void visitNewestFirst(const Visitor& visit) const;

    const std::filesystem::path& file() const { return file_; }

  private:
    void load();
    // Every line of the open file; false (and the file kept as it is) on a read error.
    bool readLines(int fd);
    void readLine(std::string_view line, std::size_t number, bool tooLong);
    void keepFileAsItIs(const std::string& problem);
    void keep(const alm::JsonType& entry);
    void writeNewest(std::size_t count);
    void appendLines(const std::string& lines, std::size_t count);
    void compact();
    void reportWriteFailure(const std::exception& error);

    const std::filesystem::path project_;
    const std::filesystem::path inside_;  // the file, relative to project_
    const std::filesystem::path file_;
    const std::size_t kept_;
    const std::string label_;
    mutable std::mutex mutex_;
    std::deque<alm::JsonType> entries_;  // oldest first, at most kept_
    std::size_t linesInFile_ = 0;        // lines of the file, skipped ones too
    bool endsMidLine_ = false;           // the file's last line has no newline (torn)
    bool writeFailed_ = false;
    bool fileExists_ = false;       // the file was there when read, or has been written since
    std::size_t unwritten_ = 0;     // the newest entries that wait for the file (appendDeferred)
    bool keepFile_ = false;         // the file could not be read: never written
    std::size_t skippedLines_ = 0;  // lines of the file that were not entries, when read
};

}  // namespace metric::detail

#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>

#include "alm/JsonType.hpp"

// The ended analysis runs of one project, kept in the project folder so that they outlast the
// host: `<project>/dashboard/runs.jsonl`, one JSON object a line, appended as each run ends.
//
// Bounded: the newest `kept` runs count. The file may grow to twice that many lines; the
// append that passes it rewrites the file with the newest `kept` (temporary file, rename).
// The file is read a chunk at a time, so its size bounds neither what is held nor what is
// kept. A torn last line (the host killed mid-write), a line longer than kMaxLineBytes or
// nested too deeply, and any other line that is not a JSON object are skipped (and logged,
// with their line number) when the file is read; the next append starts on a fresh line.
//
// Written as every project file is (ProjectFiles.hpp): created 0600 (less the umask), its mode
// kept through a compaction, and never through a symbolic link in the project.
//
// A file that cannot be written (a read-only project, a link on its way) costs the runs'
// persistence, not the runs: they are kept in memory and the failure is logged once. So does a file
// that is there but cannot be read to its end (not a regular file, a read error): it is logged and
// left as it is, never rewritten with fewer runs than it holds.
//
// Thread safety: every member may be called from any thread; one lock guards memory and file.
namespace metric::detail {

class RunHistory {
  public:
    // A run line is some hundred bytes; a longer line is no run this host wrote.
    static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

    // Reads what `file` (relative to the project folder) holds. `kept` at least 1.
    RunHistory(const std::filesystem::path& project, std::filesystem::path file, std::size_t kept);

    void append(const alm::JsonType& run);

    // The runs whose "startedAt" (ms since the Unix epoch) is at least `since`, oldest first.
    alm::JsonType startedSince(std::int64_t since) const;

    const std::filesystem::path& file() const { return file_; }

  private:
    void load();
    // Every line of the open file; false (and the file kept as it is) on a read error.
    bool readLines(int fd);
    void readLine(std::string_view line, std::size_t number, bool tooLong);
    void keepFileAsItIs(const std::string& problem);
    void appendLine(const std::string& line);
    void compact();
    void reportWriteFailure(const std::exception& error);

    const std::filesystem::path project_;
    const std::filesystem::path inside_;  // the file, relative to project_
    const std::filesystem::path file_;
    const std::size_t kept_;
    mutable std::mutex mutex_;
    std::deque<alm::JsonType> runs_;  // oldest first, at most kept_
    std::size_t linesInFile_ = 0;     // lines of the file, skipped ones too
    bool endsMidLine_ = false;        // the file's last line has no newline (torn)
    bool writeFailed_ = false;
    bool keepFile_ = false;         // the file could not be read: never written
    std::size_t skippedLines_ = 0;  // lines of the file that were not runs, when read
};

}  // namespace metric::detail

#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the stand-in services write into a project folder: a file that a reader (or a crash)
// must see whole is replaced through a temporary file in its own folder and a rename, so that
// the name holds the old text or the new one, never part of either; files that belong together
// are replaced as one set (replaceFiles()).
//
// Errors throw std::system_error naming the path. Any thread; two writers of one file must be
// serialised by their caller (within a process by a mutex, across processes by a FileLock).
namespace alm::detail {

// The whole text of a regular file; none when there is none (or it cannot be read).
std::optional<std::string> readTextFile(const std::filesystem::path& file);

// One file of a set for replaceFiles().
struct FileWrite {
    std::filesystem::path file;
    std::string text;
    std::optional<std::string> backup;  // when given, the text `<file>.bak` gets
};

// Replaces (or creates) every file of `writes`, and the backups they name, all or nothing:
// every text is first written to a temporary file beside its name and flushed to the disk;
// only then is each renamed over its name, in order (a backup before its file). When a step
// fails, the names already replaced get their previous files back (each kept through a hard
// link until the set is done), every temporary file is removed and the error is thrown: the
// set is then as it was. Missing folders on the way are created.
void replaceFiles(const std::vector<FileWrite>& writes);

// replaceFiles() for one file without a backup.
void replaceFile(const std::filesystem::path& file, std::string_view text);

// An advisory lock (flock) on `lockFile`, held while the object lives, so that processes that
// share a folder take turns: exclusive for a writer (the file is created when missing), shared
// for a reader (which holds nothing while the file does not exist: no writer has come yet).
// Waits at most `patience` for the lock; beyond it throws std::system_error (EWOULDBLOCK).
class FileLock {
  public:
    enum class Mode { Shared, Exclusive };
    FileLock(const std::filesystem::path& lockFile, Mode mode,
             std::chrono::milliseconds patience = std::chrono::seconds(10));
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace alm::detail

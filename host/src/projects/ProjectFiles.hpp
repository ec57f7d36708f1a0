#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How the stand-in services write into a project folder: a file that a reader (or a crash)
// must see whole is replaced through a temporary file in its own folder and a rename, so that
// the name holds the old text or the new one, never part of either; files that belong together
// are replaced as one set (replaceFiles()).
//
// Only inside the project: every path given is relative to the project folder and is opened
// name by name from the folder's descriptor (openat, O_NOFOLLOW, O_DIRECTORY), so that a
// symbolic link in the project (a shared project, a download) cannot make the host write
// elsewhere, and no name can be swapped for a link between its check and its use. A link on the
// way (`dashboard/`, `dashboard/layouts/`, a locale folder) or in a file's place (the file, its
// backup, the lock file) is refused with the host's service error InvalidServiceArgumentValue
// naming it, before anything is written there. The project folder itself is the user's choice
// and may be a link. Reads (readTextFile()) follow links: what a project names is checked by
// its reader.
//
// Modes: a replaced file keeps its permission bits, and its owner and group where the process
// may set them (a group it cannot keep gets no access, rather than the process's own group
// getting it). A new file gets its FileAccess: Private (0600) for what holds settings or
// history, Shared (0666 less the umask) for what users share (layout files, the lock file); a
// new folder 0777 less the umask. A backup is never more open than the file whose text it keeps
// nor than the backup it replaces.
//
// Errors throw std::system_error naming the path, and the service error above for a link. Any
// thread; two writers of one file must be serialised by their caller (within a process by a
// mutex, across processes by a FileLock).
namespace alm::detail {

// Owns one open file descriptor; closes it when it goes.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// The whole text of a regular file; none when there is none (or it cannot be read).
std::optional<std::string> readTextFile(const std::filesystem::path& file);

// Who may read a file the host creates (a file it replaces keeps its own mode).
enum class FileAccess {
    Private,  // 0600: settings and history (project.json, runs.jsonl)
    Shared,   // 0666 less the umask: what users share, in version control say (layout files)
};

// One file of a set for replaceFiles().
struct FileWrite {
    std::filesystem::path file;  // relative to the project folder, without ".."
    std::string text;
    std::optional<std::string> backup;  // when given, the text `<file>.bak` gets
    FileAccess access = FileAccess::Private;
};

// Replaces (or creates) every file of `writes` in `project`, and the backups they name, all or
// nothing: every name is checked first (no link on its way or in its place); every text is then
// written to a temporary file beside its name and flushed to the disk; only then is each renamed
// over its name, in order (a backup before its file). When a step fails, the names already
// replaced get their previous files back (each kept through a hard link until the set is done),
// every temporary file is removed and the error is thrown: the set is then as it was. Missing
// folders on the way are created.
void replaceFiles(const std::filesystem::path& project, const std::vector<FileWrite>& writes);

// `file` in `project` opened for appending: created (Private) when missing, with the folders on
// the way; refused as replaceFiles() refuses a link.
FileDescriptor openToAppend(const std::filesystem::path& project,
                            const std::filesystem::path& file);

// An advisory lock (flock) on `lockFile` in `project`, held while the object lives, so that
// processes that share a folder take turns: exclusive for a writer (the file is created when
// missing, Shared, refused as replaceFiles() refuses a link), shared for a reader (which holds
// nothing while the file does not exist or a link stands on its way: no writer can have come).
// Waits at most `patience` for the lock; beyond it throws std::system_error (EWOULDBLOCK).
class FileLock {
  public:
    enum class Mode { Shared, Exclusive };
    FileLock(const std::filesystem::path& project, const std::filesystem::path& lockFile, Mode mode,
             std::chrono::milliseconds patience = std::chrono::seconds(10));
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    FileDescriptor fd_;  // closing it releases the lock
};

}  // namespace alm::detail

#include "ProjectFiles.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>

#include "fl/filesystem/basic_ifstream.hpp"
#include "fl/i18n/Unicode.hpp"
#include "runtime/HostLog.hpp"

namespace alm::detail {

namespace {

[[noreturn]] void throwSystemError(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void writeAll(int fd, std::string_view text, const std::filesystem::path& path) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            throwSystemError("cannot write", path);
        }
        text.remove_prefix(std::size_t(written));
    }
}

// The rename itself is only durable once the folder's entry is on the disk.
void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A name of the set on its way: the new text in a temporary file, and the previous file kept
// under a second name (a hard link) until the set is done.
struct StagedFile {
    std::filesystem::path target;
    std::string temporary;
    std::string kept;  // "" when there was no previous file
    bool replaced = false;
};

// Writes `text` to a fresh temporary file beside `target`, flushed to the disk.
std::string writeTemporary(const std::filesystem::path& target, std::string_view text) {
    const std::filesystem::path folder = target.parent_path();
    std::filesystem::create_directories(folder);
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        throwSystemError("cannot create a temporary file for", target);
    }
    try {
        writeAll(fd, text, target);
        if (::fsync(fd) != 0) {
            throwSystemError("cannot flush", target);
        }
        // mkstemp makes it 0600; a project file is as readable as a file the user saves.
        ::fchmod(fd, 0644);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    return temporary;
}

// Keeps the file now at `staged.target` (not following a link) under a name of its own, so that
// a failed set can put it back. A folder (or nothing) there is not kept: no rename replaces a
// folder, and nothing is no file to restore.
void keepPrevious(StagedFile& staged) {
    struct stat status {};
    if (::lstat(staged.target.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throwSystemError("cannot check", staged.target);
    }
    if (S_ISDIR(status.st_mode)) {
        return;
    }
    const std::string kept = staged.temporary + ".old";
    if (::linkat(AT_FDCWD, staged.target.c_str(), AT_FDCWD, kept.c_str(), 0) != 0) {
        throwSystemError("cannot keep the previous file of", staged.target);
    }
    staged.kept = kept;
}

// Puts the previous files of every replaced name back, the last replaced first.
void rollBack(std::vector<StagedFile>& staged) {
    for (auto file = staged.rbegin(); file != staged.rend(); ++file) {
        if (!file->replaced) {
            continue;
        }
        const bool restored = file->kept.empty()
                                  ? ::unlink(file->target.c_str()) == 0
                                  : ::rename(file->kept.c_str(), file->target.c_str()) == 0;
        if (restored) {
            file->kept.clear();
        } else {
            orlix::host::detail::logHostError(
                "alm", "could not restore " + file->target.string() + " after a failed save");
        }
    }
}

// Removes what the set left beside its names: unused temporaries and kept previous files.
void removeLeftovers(const std::vector<StagedFile>& staged) {
    for (const auto& file : staged) {
        if (!file.replaced && !file.temporary.empty()) {
            ::unlink(file.temporary.c_str());
        }
        if (!file.kept.empty()) {
            ::unlink(file.kept.c_str());
        }
    }
}

// Writes every temporary file of the set, then keeps every previous file: nothing is renamed yet.
void stageAll(const std::vector<FileWrite>& writes, std::vector<StagedFile>& staged) {
    for (const auto& write : writes) {
        if (write.backup) {
            const std::filesystem::path backup = write.file.string() + ".bak";
            staged.push_back({backup, writeTemporary(backup, *write.backup), {}});
        }
        staged.push_back({write.file, writeTemporary(write.file, write.text), {}});
    }
    for (auto& file : staged) {
        keepPrevious(file);
    }
}

}  // namespace

std::optional<std::string> readTextFile(const std::filesystem::path& file) {
    fl::filesystem::basic_ifstream stream(
        fl::filesystem::basic_path(fl::i18n::utf8_to_ustring(file.string())));
    if (!stream.is_open()) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

void replaceFiles(const std::vector<FileWrite>& writes) {
    std::vector<StagedFile> staged;
    try {
        stageAll(writes, staged);
        for (auto& file : staged) {
            if (::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
                throwSystemError("cannot replace", file.target);
            }
            file.replaced = true;
        }
    } catch (...) {
        rollBack(staged);
        removeLeftovers(staged);
        throw;
    }
    removeLeftovers(staged);
    std::set<std::filesystem::path> folders;
    for (const auto& file : staged) {
        folders.insert(file.target.parent_path());
    }
    for (const auto& folder : folders) {
        syncFolder(folder);
    }
}

void replaceFile(const std::filesystem::path& file, std::string_view text) {
    replaceFiles({{file, std::string(text), std::nullopt}});
}

FileLock::FileLock(const std::filesystem::path& lockFile, Mode mode,
                   std::chrono::milliseconds patience) {
    const bool exclusive = mode == Mode::Exclusive;
    if (exclusive) {
        std::filesystem::create_directories(lockFile.parent_path());
    }
    fd_ =
        ::open(lockFile.c_str(),
               (exclusive ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd_ < 0) {
        if (!exclusive && errno == ENOENT) {
            return;
        }
        throwSystemError("cannot open the lock file", lockFile);
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int error = errno;
        if ((error != EWOULDBLOCK && error != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            errno = error;
            throwSystemError(error == EWOULDBLOCK ? "another process holds" : "cannot lock",
                             lockFile);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::close(fd_);  // releases the lock
    }
}

}  // namespace alm::detail

#include "ProjectFiles.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "ProjectData.hpp"
#include "fl/filesystem/basic_ifstream.hpp"
#include "fl/i18n/Unicode.hpp"
#include "runtime/HostLog.hpp"

namespace alm::detail {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kPermissions = 0777;
// Tries at a name that others create or remove at the same time, before giving up.
constexpr int kMostTries = 16;

[[noreturn]] void throwSystemError(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

[[noreturn]] void refuseLink(const fs::path& shown) {
    throwInvalid("project folder", shown.string() +
                                       " is a symbolic link, which is not followed: the host "
                                       "writes into the project's own folders and files only");
}

// A path the project's writers may be given: relative, without "..", naming a file.
void checkInside(const fs::path& inside) {
    bool up = false;
    for (const auto& part : inside) {
        up = up || part == "..";
    }
    if (inside.empty() || inside.is_absolute() || up || inside.filename().empty()) {
        throw std::invalid_argument("not a file inside the project: " + inside.string());
    }
}

bool isLink(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(info.st_mode);
}

// How a walk into the project treats what it meets.
enum class Walk {
    ForWriting,  // missing folders are created; a link is refused
    ForReading,  // a missing folder or a link: nothing to open
};

// The folder `inside` of `project`, opened name by name without following a link; none when
// reading and a name is missing or a link.
std::optional<FileDescriptor> openFolder(const fs::path& project, const fs::path& inside,
                                         Walk walk) {
    FileDescriptor folder(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        throwSystemError("cannot open the project folder", project);
    }
    fs::path shown = project;
    for (const auto& part : inside) {
        const std::string name = part.string();
        if (name.empty() || name == ".") {
            continue;
        }
        shown /= part;
        for (int tries = 0;; ++tries) {
            FileDescriptor next(::openat(folder.get(), name.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.valid()) {
                folder = std::move(next);
                break;
            }
            const int error = errno;
            if ((error == ELOOP || error == ENOTDIR) && isLink(folder.get(), name)) {
                if (walk == Walk::ForReading) {
                    return std::nullopt;
                }
                refuseLink(shown);
            }
            if (error != ENOENT || tries == kMostTries) {
                errno = error;
                throwSystemError("cannot open the folder", shown);
            }
            if (walk == Walk::ForReading) {
                return std::nullopt;
            }
            if (::mkdirat(folder.get(), name.c_str(), kPermissions) != 0 && errno != EEXIST) {
                throwSystemError("cannot create the folder", shown);
            }
        }
    }
    return folder;
}

// `name` in `folder` opened (O_NOFOLLOW: a link in its place is refused when writing).
FileDescriptor openInFolder(int folder, const std::string& name, int flags, mode_t mode,
                            const fs::path& shown) {
    FileDescriptor file(
        ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (!file.valid()) {
        if (errno == ELOOP && isLink(folder, name)) {
            refuseLink(shown);
        }
        throwSystemError("cannot open", shown);
    }
    return file;
}

void writeAll(int fd, std::string_view text, const fs::path& path) {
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

// The folders of a set, each opened once (from the project's descriptor) and flushed at its end.
class SetFolders {
  public:
    explicit SetFolders(fs::path project) : project_(std::move(project)) {}

    int open(const fs::path& inside) {
        auto found = folders_.find(inside);
        if (found == folders_.end()) {
            found = folders_.emplace(inside, *openFolder(project_, inside, Walk::ForWriting)).first;
        }
        return found->second.get();
    }

    // The renames themselves are only durable once the folders' entries are on the disk.
    void sync() const {
        for (const auto& [inside, folder] : folders_) {
            ::fsync(folder.get());
        }
    }

    const fs::path& project() const { return project_; }

  private:
    const fs::path project_;
    std::map<fs::path, FileDescriptor> folders_;
};

// Who gets a name of the set: the mode and owner of the regular file `like` (the file it
// replaces, or whose text a backup keeps), else a new file's; in either case at most `within`.
struct Access {
    std::optional<struct stat> like;
    FileAccess fresh = FileAccess::Private;
    mode_t within = kPermissions;
};

// A name of the set on its way: the new text in a temporary file, and the previous file kept
// under a second name (a hard link) until the set is done.
struct StagedFile {
    int folder = -1;  // one of the set's folders
    std::string name;
    fs::path shown;
    const std::string* text = nullptr;
    Access access;
    bool keepPrevious = false;  // there is something to restore there (no folder: no rename
                                // replaces one)
    std::string temporary;
    std::string kept;  // "" when no previous file is kept
    bool replaced = false;
};

// What is at `name` now (not following a link), or none; a link there is refused.
std::optional<struct stat> lookAt(int folder, const std::string& name, const fs::path& shown) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throwSystemError("cannot check", shown);
    }
    if (S_ISLNK(info.st_mode)) {
        refuseLink(shown);
    }
    return info;
}

std::optional<struct stat> regularOnly(const std::optional<struct stat>& found) {
    return found && S_ISREG(found->st_mode) ? found : std::nullopt;
}

StagedFile stagedName(int folder, const std::string& name, const fs::path& shown,
                      const std::string& text, std::optional<struct stat>& found) {
    found = lookAt(folder, name, shown);
    StagedFile staged;
    staged.folder = folder;
    staged.name = name;
    staged.shown = shown;
    staged.text = &text;
    staged.keepPrevious = found && !S_ISDIR(found->st_mode);
    return staged;
}

// Every name of the set with its folder and its access, a backup before its file; nothing is
// written yet, so that a link anywhere refuses the set before any of it is.
std::vector<StagedFile> planAll(const std::vector<FileWrite>& writes, SetFolders& folders) {
    std::vector<StagedFile> staged;
    for (const auto& write : writes) {
        checkInside(write.file);
        const int folder = folders.open(write.file.parent_path());
        const std::string name = write.file.filename().string();
        const fs::path shown = folders.project() / write.file;
        std::optional<struct stat> previous, previousBackup;
        StagedFile file = stagedName(folder, name, shown, write.text, previous);
        file.access = {regularOnly(previous), write.access, kPermissions};
        if (write.backup) {
            StagedFile backup = stagedName(folder, name + ".bak", shown.string() + ".bak",
                                           *write.backup, previousBackup);
            const auto oldBackup = regularOnly(previousBackup);
            backup.access = {file.access.like ? file.access.like : oldBackup, write.access,
                             oldBackup ? oldBackup->st_mode & kPermissions : kPermissions};
            staged.push_back(std::move(backup));
        }
        staged.push_back(std::move(file));
    }
    return staged;
}

// Gives the new file `fd` the owner and group of `like` where the process may; a group it
// cannot give loses its bits from `mode`.
void keepOwner(int fd, const struct stat& like, mode_t& mode) {
    struct stat now {};
    if (::fstat(fd, &now) != 0 || (now.st_uid == like.st_uid && now.st_gid == like.st_gid)) {
        return;
    }
    if (::fchown(fd, like.st_uid, like.st_gid) == 0) {
        return;
    }
    if (now.st_gid != like.st_gid && ::fchown(fd, uid_t(-1), like.st_gid) != 0) {
        mode &= ~mode_t(S_IRWXG);
    }
}

void applyAccess(int fd, const Access& access, const fs::path& shown) {
    struct stat created {};
    if (::fstat(fd, &created) != 0) {
        throwSystemError("cannot check", shown);
    }
    mode_t mode =
        access.like ? access.like->st_mode & kPermissions : created.st_mode & kPermissions;
    if (access.like) {
        keepOwner(fd, *access.like, mode);
    }
    if (::fchmod(fd, mode & access.within) != 0) {
        throwSystemError("cannot set the mode of", shown);
    }
}

std::string randomSuffix() {
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        throw std::system_error(errno, std::generic_category(), "cannot name a temporary file");
    }
    std::string suffix;
    for (const unsigned char byte : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        suffix += hex;
    }
    return suffix;
}

// Writes the staged text to a fresh temporary file beside its name, with its access, flushed to
// the disk. Created 0600 (or the umask's Shared mode) and only then opened up as far as its
// access says, so that it is never readable by more than the file it becomes.
void writeTemporary(StagedFile& staged) {
    const mode_t created =
        !staged.access.like && staged.access.fresh == FileAccess::Shared ? 0666 : 0600;
    FileDescriptor fd;
    for (int tries = 0; !fd.valid(); ++tries) {
        const std::string temporary = "." + staged.name + "." + randomSuffix();
        fd =
            FileDescriptor(::openat(staged.folder, temporary.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, created));
        if (fd.valid()) {
            staged.temporary = temporary;
        } else if (errno != EEXIST || tries == kMostTries) {
            throwSystemError("cannot create a temporary file for", staged.shown);
        }
    }
    writeAll(fd.get(), *staged.text, staged.shown);
    applyAccess(fd.get(), staged.access, staged.shown);
    if (::fsync(fd.get()) != 0) {
        throwSystemError("cannot flush", staged.shown);
    }
}

// Keeps the file now at the staged name under a name of its own, so that a failed set can put
// it back.
void keepPrevious(StagedFile& staged) {
    if (!staged.keepPrevious) {
        return;
    }
    const std::string kept = staged.temporary + ".old";
    // linkat without AT_SYMLINK_FOLLOW: what is there is kept as it is, never what it names.
    if (::linkat(staged.folder, staged.name.c_str(), staged.folder, kept.c_str(), 0) != 0) {
        throwSystemError("cannot keep the previous file of", staged.shown);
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
                                  ? ::unlinkat(file->folder, file->name.c_str(), 0) == 0
                                  : ::renameat(file->folder, file->kept.c_str(), file->folder,
                                               file->name.c_str()) == 0;
        if (restored) {
            file->kept.clear();
        } else {
            orlix::host::detail::logHostError(
                "alm", "could not restore " + file->shown.string() + " after a failed save");
        }
    }
}

// Removes what the set left beside its names: unused temporaries and kept previous files.
void removeLeftovers(const std::vector<StagedFile>& staged) {
    for (const auto& file : staged) {
        if (!file.replaced && !file.temporary.empty()) {
            ::unlinkat(file.folder, file.temporary.c_str(), 0);
        }
        if (!file.kept.empty()) {
            ::unlinkat(file.folder, file.kept.c_str(), 0);
        }
    }
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        FileDescriptor gone(std::exchange(fd_, other.release()));
    }
    return *this;
}

std::optional<std::string> readTextFile(const std::filesystem::path& file) {
    fl::filesystem::basic_ifstream stream(
        fl::filesystem::basic_path(fl::i18n::utf8_to_ustring(file.string())));
    if (!stream.is_open()) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

void replaceFiles(const std::filesystem::path& project, const std::vector<FileWrite>& writes) {
    SetFolders folders(project);
    std::vector<StagedFile> staged = planAll(writes, folders);
    try {
        for (auto& file : staged) {
            writeTemporary(file);
        }
        for (auto& file : staged) {
            keepPrevious(file);
        }
        for (auto& file : staged) {
            if (::renameat(file.folder, file.temporary.c_str(), file.folder, file.name.c_str()) !=
                0) {
                throwSystemError("cannot replace", file.shown);
            }
            file.replaced = true;
        }
    } catch (...) {
        rollBack(staged);
        removeLeftovers(staged);
        throw;
    }
    removeLeftovers(staged);
    folders.sync();
}

FileDescriptor openToAppend(const std::filesystem::path& project,
                            const std::filesystem::path& file) {
    checkInside(file);
    const auto folder = openFolder(project, file.parent_path(), Walk::ForWriting);
    return openInFolder(folder->get(), file.filename().string(), O_WRONLY | O_APPEND | O_CREAT,
                        0600, project / file);
}

FileLock::FileLock(const std::filesystem::path& project, const std::filesystem::path& lockFile,
                   Mode mode, std::chrono::milliseconds patience) {
    checkInside(lockFile);
    const bool exclusive = mode == Mode::Exclusive;
    const auto folder = openFolder(project, lockFile.parent_path(),
                                   exclusive ? Walk::ForWriting : Walk::ForReading);
    const std::string name = lockFile.filename().string();
    if (exclusive) {
        fd_ = openInFolder(folder->get(), name, O_RDWR | O_CREAT, 0666, project / lockFile);
    } else if (folder) {
        fd_ = FileDescriptor(
            ::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        if (!fd_.valid() && errno != ENOENT && !(errno == ELOOP && isLink(folder->get(), name))) {
            throwSystemError("cannot open the lock file", project / lockFile);
        }
    }
    if (!fd_.valid()) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::flock(fd_.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int error = errno;
        if ((error != EWOULDBLOCK && error != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            errno = error;
            throwSystemError(error == EWOULDBLOCK ? "another process holds" : "cannot lock",
                             project / lockFile);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace alm::detail

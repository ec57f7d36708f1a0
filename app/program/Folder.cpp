#include "Folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "TrustedLinks.hpp"
#include "bridge/RandomText.hpp"

namespace orlix::program {

namespace {

// The default for `code` is read from errno at each call, so call this before any other system
// call can change errno, or pass a code saved earlier as createFile does.
std::system_error errorAt(const std::filesystem::path& path, const char* what, int code = errno) {
    return {code, std::generic_category(), std::string(what) + " " + path.string()};
}

// Asks the descriptor and not the name, so the answer holds for the opened file even if the name
// is given to another one meanwhile.
struct stat statusOfOpened(const Descriptor& fd, const std::filesystem::path& shown) {
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
        throw errorAt(shown, "cannot read");
    }
    return info;
}

// Another user's file or folder would let that user read the secret put there, or choose the
// one read from there.
void requireThisUsers(const struct stat& info, const std::filesystem::path& shown) {
    if (info.st_uid != geteuid()) {
        throw std::runtime_error(shown.string() +
                                 " is owned by another user; use one of your own or remove it");
    }
}

void requireOnlyOwnerAccess(const struct stat& info, const std::filesystem::path& shown) {
    // Execute bits are not looked at: 0600 and 0711 pass, while 0640 is refused for its group read
    // bit.
    if ((info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        throw std::runtime_error(shown.string() +
                                 " can be read or changed by other users; make it private "
                                 "(chmod 600) or remove it");
    }
}

void writeAll(int fd, std::string_view text, const std::filesystem::path& file) {
    // write may take only part of the text: if 4 of 10 bytes go out, remove_prefix leaves 6 for
    // the next round. Empty text skips the loop and goes straight to the sync.
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw errorAt(file, "cannot write");
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    // The sync comes before the caller publishes the file, so a failure to store the data is
    // reported while the target name is still untouched.
    if (fsync(fd) != 0) {
        throw errorAt(file, "cannot write");
    }
}

std::string readAll(const Descriptor& fd, std::size_t size, const std::filesystem::path& file) {
    // The size seen by fstat fixes how much is read. A file that grows meanwhile is cut at that
    // size, which keeps the caller's limit; one that shrinks ends the loop early and `filled`
    // trims the unused zero bytes.
    std::string text(size, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw errorAt(file, "cannot read");
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

// A new hidden file holding `text` (mode 0600, synced); its name. Publishing a file through it
// means no reader ever sees the file part-written.
std::string writeTemporary(int folder, const std::filesystem::path& folderPath,
                           const std::string& name, std::string_view text) {
    const std::string temporary = "." + name + "." + bridge::randomHex(4);
    const auto shown = folderPath / temporary;
    const Descriptor fd(openat(folder, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        throw errorAt(shown, "cannot create");
    }
    try {
        requireThisUsers(statusOfOpened(fd, shown), shown);
        writeAll(fd.get(), text, shown);
    } catch (...) {
        unlinkat(folder, temporary.c_str(), 0);
        throw;
    }
    return temporary;
}

}  // namespace

Folder::Folder(Descriptor fd, std::filesystem::path path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

Folder Folder::open(const std::filesystem::path& path) {
    // An empty path means the current folder, as for the parent of a bare file name.
    const std::filesystem::path named = path.empty() ? "." : path;
    // O_PATH needs no read permission on the folder and is enough for the calls that take a folder
    // descriptor; names() opens the folder again because such a descriptor cannot be listed.
    return Folder(openFollowingTrustedLinks(named, O_PATH | O_DIRECTORY), named);
}

Folder Folder::openPrivate(const std::filesystem::path& path, bool createMissing) {
    // Opened with O_RDONLY and not O_PATH as in open(), because fchmod does not work on an O_PATH
    // descriptor.
    Descriptor fd =
        openFollowingTrustedLinks(path, O_RDONLY | O_DIRECTORY,
                                  createMissing ? MissingFolders::Create : MissingFolders::Refuse);
    const struct stat info = statusOfOpened(fd, path);
    requireThisUsers(info, path);
    // The owner is settled before the mode is touched. A folder with 0755 is changed to 0700, and
    // one that already has 0700 is left alone.
    if ((info.st_mode & 0777) != 0700 && fchmod(fd.get(), 0700) != 0) {
        throw errorAt(path, "cannot make private");
    }
    return Folder(std::move(fd), path);
}

void Folder::writeFile(const std::string& name, std::string_view text) const {
    const std::string temporary = writeTemporary(fd_.get(), path_, name, text);
    // The rename swaps the name in one step. A symbolic link at `name` is itself replaced; its
    // target is not written.
    if (renameat(fd_.get(), temporary.c_str(), fd_.get(), name.c_str()) != 0) {
        // The error is built before unlinkat, which could overwrite errno.
        const auto error = errorAt(path_ / name, "cannot write");
        unlinkat(fd_.get(), temporary.c_str(), 0);
        throw error;
    }
}

bool Folder::createFile(const std::string& name, std::string_view text) const {
    const std::string temporary = writeTemporary(fd_.get(), path_, name, text);
    // A hard link does not replace an existing name (a dangling link included); where the file
    // system has none, a rename that does not replace.
    int error = linkat(fd_.get(), temporary.c_str(), fd_.get(), name.c_str(), 0) == 0 ? 0 : errno;
    // These codes tell that hard links are not available here. RENAME_NOREPLACE keeps the same
    // promise, giving EEXIST for a taken name, so both ways share the handling below.
    if (error == EPERM || error == EOPNOTSUPP) {
        error =
            renameat2(fd_.get(), temporary.c_str(), fd_.get(), name.c_str(), RENAME_NOREPLACE) == 0
                ? 0
                : errno;
    }
    // After a link this drops the second name and the file lives on under `name`; after a failure
    // it removes the leftover. After a successful rename the temporary name is already gone, and
    // the failed call is ignored.
    unlinkat(fd_.get(), temporary.c_str(), 0);
    if (error == EEXIST) {
        return false;
    }
    if (error != 0) {
        throw errorAt(path_ / name, "cannot create", error);
    }
    return true;
}

std::string Folder::readFile(const std::string& name, std::size_t maxBytes) const {
    const auto shown = path_ / name;
    // Non-blocking, so that a FIFO given by mistake is refused below instead of hanging here.
    const Descriptor fd =
        openFollowingTrustedLinksIn(fd_.get(), path_, name, O_RDONLY | O_NONBLOCK);
    // All checks below use this one status of the open descriptor, and they come before any byte
    // is read.
    const struct stat info = statusOfOpened(fd, shown);
    if (!S_ISREG(info.st_mode)) {
        throw std::runtime_error(shown.string() + " is not a regular file");
    }
    requireThisUsers(info, shown);
    requireOnlyOwnerAccess(info, shown);
    // The limit is inclusive: with `maxBytes` 100, a file of 100 bytes is read and one of 101 is
    // refused.
    if (static_cast<std::size_t>(info.st_size) > maxBytes) {
        throw std::runtime_error(shown.string() + " is too large for what it should hold");
    }
    return readAll(fd, static_cast<std::size_t>(info.st_size), shown);
}

Descriptor Folder::lockFile(const std::string& name) const {
    const auto shown = path_ / name;
    Descriptor fd(openat(fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        throw errorAt(shown, "cannot open the lock file");
    }
    requireThisUsers(statusOfOpened(fd, shown), shown);
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw errorAt(shown, "cannot lock");
        }
    }
    return fd;
}

std::optional<struct stat> Folder::statusOf(const std::string& name) const {
    struct stat info {};
    // Any failure of the call gives nullopt, not just a missing name. A dangling link counts as
    // present, since the link itself is examined.
    if (fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return info;
}

std::vector<std::string> Folder::names() const {
    // Opening "." relative to the held descriptor lists that same folder even if its path now
    // names another. The new descriptor also has its own reading position, so each call starts at
    // the first entry.
    const int fd = openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw errorAt(path_, "cannot read the folder");
    }
    // On success the DIR owns `fd` and closedir closes it; on failure it does not, so `fd` is
    // closed by hand below.
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(fdopendir(fd), closedir);
    if (!folder) {
        close(fd);
        throw errorAt(path_, "cannot read the folder");
    }
    std::vector<std::string> result;
    while (const dirent* entry = readdir(folder.get())) {
        const std::string name = entry->d_name;
        // Other hidden names are kept, so a temporary file of a write in progress can appear in
        // the result.
        if (name != "." && name != "..") {
            result.push_back(name);
        }
    }
    return result;
}

void Folder::removeFile(const std::string& name) const noexcept {
    // The result is ignored, so a missing name is no error. A link is removed itself, not its
    // target, and with flags 0 a folder is left in place.
    unlinkat(fd_.get(), name.c_str(), 0);
}

}  // namespace orlix::program

/*
 * Creates private folders and reads or writes small files by path, without holding a folder open
 * between calls. The two writers share the temporary-file step and differ in how they publish: one
 * replaces the target, the other leaves an existing name alone. Reading checks the opened file's
 * type, access and size before taking its content.
 */
#include "PrivateFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "RandomText.hpp"

namespace orlix::program {

namespace {

// errno is read at the moment of the call; a caller that makes other system calls first must save
// the code and pass it.
std::system_error errorAt(const std::filesystem::path& path, const char* what, int code = errno) {
    return {code, std::generic_category(), std::string(what) + " " + path.string()};
}

// Closes a descriptor at scope end.
class Descriptor {
  public:
    // A negative value from a failed open may be held: get() shows it to the caller, and the
    // destructor then closes nothing.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same number twice, the second time perhaps hitting a descriptor
    // opened since.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

void writeAll(int fd, std::string_view text, const std::filesystem::path& file) {
    // Each round drops the bytes already taken, so a short write goes on where it stopped, and an
    // interrupted one is tried again with nothing dropped.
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
    if (fsync(fd) != 0) {
        throw errorAt(file, "cannot write");
    }
}

// A new hidden file beside `file` holding `text` (mode 0600, synced); its path. Publishing a
// file through it means no reader ever sees the file part-written.
std::filesystem::path writeTemporaryBeside(const std::filesystem::path& file,
                                           std::string_view text) {
    // The temporary file shares the target's folder, so that link and rename stay within one file
    // system. For a bare name the parent is empty and the result is relative to the current
    // folder.
    const std::filesystem::path temporary =
        file.parent_path() / ("." + file.filename().string() + "." + randomHex(4));
    const Descriptor fd(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        throw errorAt(temporary, "cannot create");
    }
    // Once the file exists, a failed write or sync must not leave it behind with part of the text.
    try {
        writeAll(fd.get(), text, temporary);
    } catch (...) {
        unlink(temporary.c_str());
        throw;
    }
    return temporary;
}

// Gives `temporary` the name `file` unless that name exists (as anything, a dangling symbolic
// link included): a hard link, or where the file system has none, a rename that does not
// replace. The temporary name is gone afterwards. 0, or the errno of the failure.
int publishWithoutReplacing(const std::filesystem::path& temporary,
                            const std::filesystem::path& file) {
    // The errno is kept in a variable because the unlink below may change it.
    int error = link(temporary.c_str(), file.c_str()) == 0 ? 0 : errno;
    if (error == EPERM || error == EOPNOTSUPP) {
        if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
            // The rename has used up the temporary name, so nothing is left to unlink.
            return 0;
        }
        error = errno;
    }
    // Reached after a successful link, where the file lives on under `file`, and after every
    // failure.
    unlink(temporary.c_str());
    return error;
}

}  // namespace

void makePrivateFolder(const std::filesystem::path& folder) {
    // Ends the recursion at the root, whose parent is itself, and refuses a bare relative name,
    // which has no parent part.
    if (!folder.has_parent_path() || folder.parent_path() == folder) {
        throw std::runtime_error("not a folder to create: " + folder.string());
    }
    if (mkdir(folder.c_str(), 0700) != 0) {
        if (errno == ENOENT) {
            // ENOENT means that a parent is missing. If only /a exists, a call for /a/b/c makes
            // /a/b first and then tries /a/b/c again; each folder made on the way gets the same
            // checks and mode.
            makePrivateFolder(folder.parent_path());
            return makePrivateFolder(folder);
        }
        // An existing name is not yet a success: the checks below decide whether it can be used.
        if (errno != EEXIST) {
            throw errorAt(folder, "cannot create the folder");
        }
    }
    struct stat info {};
    // lstat does not follow a link, so a symbolic link to a folder fails the S_ISDIR test and is
    // refused.
    if (lstat(folder.c_str(), &info) != 0) {
        throw errorAt(folder, "cannot read the folder");
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        throw std::runtime_error(folder.string() + " is not a folder of this user");
    }
    // Tightens an existing folder, for example from 0755, and also restores owner bits that the
    // umask removed from a new one.
    if ((info.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0) {
        throw errorAt(folder, "cannot make private");
    }
}

void writePrivateFile(const std::filesystem::path& file, std::string_view text) {
    const std::filesystem::path temporary = writeTemporaryBeside(file, text);
    // Replaces an existing file in one step; until then, readers of `file` see the old content.
    if (rename(temporary.c_str(), file.c_str()) != 0) {
        // Built before the unlink, which could change errno.
        const auto error = errorAt(file, "cannot write");
        unlink(temporary.c_str());
        throw error;
    }
}

bool createPrivateFile(const std::filesystem::path& file, std::string_view text) {
    const int error = publishWithoutReplacing(writeTemporaryBeside(file, text), file);
    // A taken name is an expected outcome and is reported as false; any other code throws. The
    // temporary file has been removed by then in both cases.
    if (error == EEXIST) {
        return false;
    }
    if (error != 0) {
        throw errorAt(file, "cannot create", error);
    }
    return true;
}

std::string readSmallFile(const std::filesystem::path& file, std::size_t maxBytes,
                          bool onlyOwnerMayRead) {
    // Non-blocking, so that a FIFO given by mistake is refused below instead of hanging here.
    const Descriptor fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const std::error_code code(errno, std::generic_category());
        // This type carries the error code and derives from std::system_error, so a caller can
        // tell a missing file from other failures.
        throw std::filesystem::filesystem_error("cannot open", file, code);
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
        throw errorAt(file, "cannot read");
    }
    if (!S_ISREG(info.st_mode)) {
        throw std::runtime_error(file.string() + " is not a regular file");
    }
    // The mode matters only when the caller asks for it. With the flag set, 0644 is refused and
    // 0600 passes.
    if (onlyOwnerMayRead && (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        throw std::runtime_error(file.string() +
                                 " can be read or changed by other users; make it private "
                                 "(chmod 600) or remove it");
    }
    // Checked before the buffer is allocated, so an oversized file costs no memory; exactly
    // `maxBytes` is still accepted.
    if (static_cast<std::size_t>(info.st_size) > maxBytes) {
        throw std::runtime_error(file.string() + " is too large for what it should hold");
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    // Reads up to the size seen by fstat, so later growth is ignored. If the file has shrunk, read
    // returns 0 and the resize drops the unfilled end.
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

}  // namespace orlix::program

/*
 * Reads a text file into memory, and replaces one by way of a hidden sibling file. replaceFile
 * works in a fixed order: create the folder, write and flush the temporary file, set its mode,
 * close it, rename it, flush the folder. The target is untouched until the rename, so an error
 * before that leaves the old text in place. Failed calls become std::system_error built from
 * errno.
 */
#include "ProjectFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "fl/filesystem/basic_ifstream.hpp"
#include "fl/i18n/Unicode.hpp"

namespace alm::detail {

namespace {

[[noreturn]] void throwSystemError(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void writeAll(int fd, std::string_view text, const std::filesystem::path& path) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        // A signal came before any byte was written, so the same bytes are tried again.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            throwSystemError("cannot write", path);
        }
        // write may take fewer bytes than asked: of 10 bytes with 4 written, the next round sends
        // the other 6.
        text.remove_prefix(std::size_t(written));
    }
}

// The rename itself is only durable once the folder's entry is on the disk.
void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the rename has happened, so a folder that cannot be opened is not reported as a
    // failed replace.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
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

void replaceFile(const std::filesystem::path& file, std::string_view text) {
    const std::filesystem::path folder = file.parent_path();
    std::filesystem::create_directories(folder);
    // Being in the target's folder keeps the rename within one file system. For project.json the
    // template is ".project.json.XXXXXX", whose X's mkostemp overwrites in place.
    std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        throwSystemError("cannot create a temporary file for", file);
    }
    try {
        writeAll(fd, text, file);
        if (::fsync(fd) != 0) {
            throwSystemError("cannot flush", file);
        }
        // mkstemp makes it 0600; a project file is as readable as a file the user saves.
        ::fchmod(fd, 0644);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        // unlink may change errno, and throwSystemError reads it, so the rename's error is put
        // back first.
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        throwSystemError("cannot replace", file);
    }
    syncFolder(folder);
}

}  // namespace alm::detail

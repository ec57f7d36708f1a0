#include "fl/filesystem/basic_ifstream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace fl::filesystem {

namespace {

// Closes the descriptor on every way out.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The whole content of the regular file at `name`, or nothing. O_NONBLOCK makes opening a FIFO
// return at once instead of waiting for a writer; O_NOCTTY keeps a terminal from becoming the
// host's controlling terminal. Only after fstat has shown a regular file is anything read.
std::optional<std::string> readRegularFile(const std::string& name) {
    const FileDescriptor file(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<unsigned long long>(info.st_size) > basic_ifstream::maxFileSize) {
        return std::nullopt;
    }
    // The size is a hint only: the file may grow while it is read, so the cap holds for the
    // bytes actually read (one more than the cap shows that it was passed).
    constexpr std::size_t limit = basic_ifstream::maxFileSize + 1;
    std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t length = 0;
    for (;;) {
        if (length == content.size()) {
            if (content.size() >= limit) {
                break;
            }
            content.resize(std::min(limit, content.size() * 2));
        }
        const ssize_t got = ::read(file.get(), content.data() + length, content.size() - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    if (length > basic_ifstream::maxFileSize) {
        return std::nullopt;
    }
    content.resize(length);
    return content;
}

}  // namespace

basic_ifstream::basic_ifstream() : std::istream(nullptr) {
    rdbuf(&buffer_);
    setstate(std::ios::failbit);
}

basic_ifstream::basic_ifstream(const basic_path& path, std::ios::openmode mode) : basic_ifstream() {
    open(path, mode);
}

basic_ifstream::basic_ifstream(const std::string& nativeAccessForm, std::ios::openmode mode)
    : basic_ifstream() {
    open(nativeAccessForm, mode);
}

void basic_ifstream::open(const basic_path& path, std::ios::openmode mode) {
    open(detail::make_native_access_form_with_cleanup(path), mode);
}

void basic_ifstream::open(const std::string& nativeAccessForm, std::ios::openmode /*mode*/) {
    if (open_) {
        setstate(std::ios::failbit);  // as with a standard file stream that is already open
        return;
    }
    // An embedded NUL: the system would open a shorter name.
    std::optional<std::string> content;
    if (nativeAccessForm.find('\0') == std::string::npos) {
        content = readRegularFile(nativeAccessForm);
    }
    if (!content) {
        setstate(std::ios::failbit);
        return;
    }
    buffer_.str(std::move(*content));
    open_ = true;
    clear();
}

void basic_ifstream::close() {
    if (!open_) {
        setstate(std::ios::failbit);
        return;
    }
    buffer_.str(std::string());
    open_ = false;
}

}  // namespace fl::filesystem

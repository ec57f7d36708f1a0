#include "BoundedJsonLines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "ProjectFiles.hpp"
#include "runtime/HostLog.hpp"

namespace metric::detail {

using alm::JsonType;

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
// Skipped lines logged one by one; the rest are counted in one more line.
constexpr std::size_t kSkipsLogged = 10;

// One line of the file as an entry; throws saying why it is none.
JsonType entryOfLine(std::string_view line) {
    JsonType entry = alm::parseJsonText(line);
    if (!entry.is_object()) {
        throw std::invalid_argument("not a JSON object");
    }
    return entry;
}

std::string errorText(int error) {
    return std::generic_category().message(error);
}

}  // namespace

BoundedJsonLines::BoundedJsonLines(const std::filesystem::path& project, std::filesystem::path file,
                                   std::size_t kept, std::string label)
    : project_(project)
    , inside_(std::move(file))
    , file_(project_ / inside_)
    , kept_(std::max<std::size_t>(kept, 1))
    , label_(std::move(label)) {
    load();
}

// A chunk at a time, so that a file of any size is read whole while only the newest entries and
// one line (at most kMaxLineBytes of it) are held. O_NONBLOCK: a FIFO in the file's place
// answers at once instead of waiting for a writer, and is refused as no regular file.
void BoundedJsonLines::load() {
    const alm::detail::FileDescriptor file(
        ::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno != ENOENT) {
            keepFileAsItIs(errorText(errno));
        }
        return;
    }
    fileExists_ = true;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        keepFileAsItIs(errorText(errno));
    } else if (!S_ISREG(info.st_mode)) {
        keepFileAsItIs("not a regular file");
    } else if (readLines(file.get()) && skippedLines_ > kSkipsLogged) {
        orlix::host::detail::logHostError(
            "metric", label_ + " " + file_.string() + ": " +
                          std::to_string(skippedLines_ - kSkipsLogged) + " more lines skipped");
    }
}

bool BoundedJsonLines::readLines(int fd) {
    std::string line;
    bool tooLong = false;
    std::string chunk(kChunkBytes, '\0');
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            keepFileAsItIs(errorText(errno));
            return false;
        }
        if (got == 0) {
            break;
        }
        std::string_view rest(chunk.data(), std::size_t(got));
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            if (!tooLong && line.size() + piece.size() <= kMaxLineBytes) {
                line += piece;
            } else {
                tooLong = true;
                line.clear();
            }
            if (end == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(end + 1);
            readLine(line, ++linesInFile_, tooLong);
            line.clear();
            tooLong = false;
        }
    }
    endsMidLine_ = !line.empty() || tooLong;
    if (endsMidLine_) {
        readLine(line, ++linesInFile_, tooLong);
    }
    return true;
}

void BoundedJsonLines::readLine(std::string_view line, std::size_t number, bool tooLong) {
    std::string problem;
    if (tooLong) {
        problem = "longer than " + std::to_string(kMaxLineBytes) + " bytes";
    } else {
        try {
            entries_.push_back(entryOfLine(line));
            if (entries_.size() > kept_) {
                entries_.pop_front();
            }
            return;
        } catch (const std::exception& error) {
            problem = error.what();
        }
    }
    if (++skippedLines_ <= kSkipsLogged) {
        orlix::host::detail::logHostError("metric", label_ + " " + file_.string() + ": line " +
                                                        std::to_string(number) +
                                                        " skipped: " + problem);
    }
}

// What could not be read may hold entries: nothing written here may replace it.
void BoundedJsonLines::keepFileAsItIs(const std::string& problem) {
    keepFile_ = true;
    orlix::host::detail::logHostError(
        "metric", label_ + " " + file_.string() + " cannot be read (" + problem +
                      "); it is left as it is and what it records is kept in memory only");
}

void BoundedJsonLines::append(const JsonType& entry) {
    std::lock_guard lock(mutex_);
    keep(entry);
    writeNewest(unwritten_ + 1);
}

void BoundedJsonLines::appendDeferred(const JsonType& entry) {
    std::lock_guard lock(mutex_);
    keep(entry);
    if (fileExists_) {
        writeNewest(unwritten_ + 1);
    } else {
        ++unwritten_;
    }
}

void BoundedJsonLines::keep(const JsonType& entry) {
    entries_.push_back(entry);
    if (entries_.size() > kept_) {
        entries_.pop_front();
    }
}

// The newest `count` entries are not in the file yet.
void BoundedJsonLines::writeNewest(std::size_t count) {
    unwritten_ = 0;
    if (keepFile_) {
        return;
    }
    count = std::min(count, entries_.size());
    try {
        if (linesInFile_ + count > 2 * kept_) {
            compact();
        } else {
            std::string text;
            for (auto entry = entries_.end() - std::ptrdiff_t(count); entry != entries_.end();
                 ++entry) {
                text += entry->dump();
                text += '\n';
            }
            appendLines(text, count);
        }
        fileExists_ = true;
    } catch (const std::exception& error) {
        reportWriteFailure(error);
    }
}

void BoundedJsonLines::appendLines(const std::string& lines, std::size_t count) {
    const alm::detail::FileDescriptor file = alm::detail::openToAppend(project_, inside_);
    // One write, so that a crash tears at most the line being written; a torn line before it
    // is ended first, so that it stays one skipped line.
    const std::string text = endsMidLine_ ? "\n" + lines : lines;
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    const int error = errno;
    if (written != ssize_t(text.size())) {
        endsMidLine_ = written > 0;
        throw std::system_error(written < 0 ? error : EIO, std::generic_category(),
                                "cannot append to " + file_.string());
    }
    linesInFile_ += count;
    endsMidLine_ = false;
}

void BoundedJsonLines::compact() {
    std::string text;
    for (const auto& entry : entries_) {
        text += entry.dump();
        text += '\n';
    }
    alm::detail::replaceFiles(
        project_, {{inside_, std::move(text), std::nullopt, alm::detail::FileAccess::Private}});
    linesInFile_ = entries_.size();
    endsMidLine_ = false;
}

void BoundedJsonLines::reportWriteFailure(const std::exception& error) {
    if (!writeFailed_) {
        writeFailed_ = true;
        orlix::host::detail::logHostError("metric",
                                          label_ + " is kept in memory only: " + error.what());
    }
}

void BoundedJsonLines::visitNewestFirst(const Visitor& visit) const {
    std::lock_guard lock(mutex_);
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        if (!visit(*entry)) {
            return;
        }
    }
}

}  // namespace metric::detail

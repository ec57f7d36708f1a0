/*
 * Keeps the latest runs in memory and mirrors them to a file with one JSON object per line. The
 * constructor loads the file; append then adds each run to both, and rewrites the file from memory
 * once it has grown to twice the kept number. The in-memory list is what queries read, so a failed
 * write does not lose a run for this process. One mutex guards append and startedSince.
 */
#include "RunHistory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "ProjectFiles.hpp"
#include "runtime/HostLog.hpp"

namespace metric::detail {

using alm::JsonType;

namespace {

// One line of the file as a run, or null for a line to skip.
JsonType parseRunLine(std::string_view line) {
    try {
        JsonType run = alm::parseJsonText(std::string(line));
        // Valid JSON that is not an object is skipped just like a line that does not parse.
        return run.is_object() ? run : JsonType();
    } catch (const JsonType::exception&) {
        return JsonType();
    }
}

}  // namespace

// At least one run is kept; with 0, the limit of 2 * kept_ would be 0 and every append would
// rewrite the file.
RunHistory::RunHistory(std::filesystem::path file, std::size_t kept)
    : file_(std::move(file)), kept_(std::max<std::size_t>(kept, 1)) {
    load();
}

void RunHistory::load() {
    const auto text = alm::detail::readTextFile(file_);
    if (!text) {
        return;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Skipped lines and runs dropped below count too, since this number tracks the file's
        // length, not the runs in memory.
        ++linesInFile_;
        if (JsonType run = parseRunLine(line); !run.is_null()) {
            runs_.push_back(std::move(run));
            if (runs_.size() > kept_) {
                runs_.pop_front();
            }
        }
    }
    endsMidLine_ = !text->empty() && text->back() != '\n';
}

void RunHistory::append(const JsonType& run) {
    std::lock_guard lock(mutex_);
    runs_.push_back(run);
    if (runs_.size() > kept_) {
        runs_.pop_front();
    }
    try {
        // With kept_ at 3, an append that finds 6 lines rewrites the file to the 3 latest runs,
        // the new one included; three plain appends then follow before the next rewrite.
        if (linesInFile_ >= 2 * kept_) {
            compact();
        } else {
            // dump without an indent escapes newlines inside strings, so a run takes exactly one
            // line.
            appendLine(run.dump() + "\n");
        }
    } catch (const std::exception& error) {
        reportWriteFailure(error);
    }
}

void RunHistory::appendLine(const std::string& line) {
    std::filesystem::create_directories(file_.parent_path());
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + file_.string());
    }
    // One write per line, so that a crash tears at most the line being written; a torn line
    // before it is ended first, so that it stays one skipped line.
    const std::string text = endsMidLine_ ? "\n" + line : line;
    const ssize_t written = ::write(fd, text.data(), text.size());
    // Saved because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (written != ssize_t(text.size())) {
        endsMidLine_ = written > 0;
        throw std::system_error(written < 0 ? error : EIO, std::generic_category(),
                                "cannot append to " + file_.string());
    }
    ++linesInFile_;
    endsMidLine_ = false;
}

void RunHistory::compact() {
    std::string text;
    for (const auto& run : runs_) {
        text += run.dump();
        text += '\n';
    }
    alm::detail::replaceFile(file_, text);
    linesInFile_ = runs_.size();
    endsMidLine_ = false;
}

// Logs the first failure only, so a full disk does not add a log entry for every run; later
// appends still try to write.
void RunHistory::reportWriteFailure(const std::exception& error) {
    if (!writeFailed_) {
        writeFailed_ = true;
        orlix::host::detail::logHostError(
            "metric", std::string("the run history is kept in memory only: ") + error.what());
    }
}

JsonType RunHistory::startedSince(std::int64_t since) const {
    JsonType list = JsonType::array();
    std::lock_guard lock(mutex_);
    for (const auto& run : runs_) {
        const auto started = run.find("startedAt");
        // Runs without a numeric startedAt are left out. The bound is inclusive, and the list goes
        // from the oldest appended run to the newest.
        if (started != run.end() && started->is_number() && started->get<std::int64_t>() >= since) {
            list.push_back(run);
        }
    }
    return list;
}

}  // namespace metric::detail

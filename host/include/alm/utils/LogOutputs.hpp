#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "alm/utils/LoggerConfig.hpp"

// The destinations the host ships, and the text helpers they share.
//
// The text destination writes one line per record: time, level, [domain], function:line
// (left out when both are empty), and the message with its placeholders filled. Control
// characters of every part are written escaped, so that no text in a record can start a
// line of its own. The JSON form writes each record as one JSON object a line, for log
// collectors: "time", "level", "component" (the domain) and "message", with "function" and
// "line" where the record has them; JSON's escapes keep it on its line. The in-memory
// destination keeps records as they arrived, for tests.
//
// Threads: the configuration calls a destination under its delivery mutex; the readers of
// MemoryOutput may run on any thread at the same time.
namespace alm::utils {

// Fills "{N}" (N decimal digits) with positional argument N. A placeholder without a
// matching argument, and any brace that does not open a well-formed placeholder, is copied
// as it stands; arguments are inserted as they are and never scanned for placeholders.
std::string fillPlaceholders(std::string_view format, const std::vector<std::string>& arguments);

// Writes CR, LF and TAB as \r, \n, \t and the other C0 control characters as \xHH; every
// other byte is copied.
std::string escapeControlCharacters(std::string_view text);

enum class LineFormat { Text, Json };

// Writes lines to standard error.
std::shared_ptr<LoggerConfig::Output> makeStderrOutput(LineFormat format = LineFormat::Text);
// Appends lines to a file, flushing each record. Throws std::system_error when the file
// cannot be opened.
std::shared_ptr<LoggerConfig::Output> makeFileOutput(const std::filesystem::path& path);

// One record as a destination received it.
struct LogRecord {
    std::string level;
    std::string domain;
    std::string function;
    std::string line;
    std::string time;
    std::string messageFormat;
    std::vector<std::string> arguments;  // positional, in order
    std::string text;                    // messageFormat with the placeholders filled
};

class MemoryOutput : public LoggerConfig::Output {
  public:
    void startRecord(const LogParameters& parameters) override;
    void addArgument(std::string value, bool positional, const char* name) override;
    void finishRecord(const LogParameters& parameters) override;
    void flush() override;

    // A copy of the finished records, oldest first.
    std::vector<LogRecord> records() const;
    std::size_t size() const;
    std::size_t flushCount() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    LogRecord pending_;
    std::vector<LogRecord> records_;
    std::size_t flushes_ = 0;
};

}  // namespace alm::utils

/*
 * Collects the pieces of a log record and writes them to a C stream or keeps them in memory. A
 * destination is driven in a fixed order: startRecord() empties the pending record, addArgument()
 * files values into it, and finishRecord() fills the message text and delivers it. Stream
 * destinations lay the record out as one line of text or JSON, while MemoryOutput stores the
 * record itself for later reading.
 */
#include "alm/utils/LogOutputs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

namespace alm::utils {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Files a record's argument into its field; names that are not one of the six are ignored,
// so a newer caller cannot upset an older destination.
void addToRecord(LogRecord& record, std::string value, bool positional, const char* name) {
    // Positional values keep their order of arrival, since placeholder {0} refers to the first one
    // added.
    if (positional) {
        record.arguments.push_back(std::move(value));
        return;
    }
    if (name == nullptr) {
        return;
    }
    const struct {
        const char* name;
        std::string LogRecord::*field;
    } fields[] = {
        {LoggerConfig::LEVEL_ARG_NAME, &LogRecord::level},
        {LoggerConfig::DOMAIN_ARG_NAME, &LogRecord::domain},
        {LoggerConfig::FUNCTION_ARG_NAME, &LogRecord::function},
        {LoggerConfig::LINE_ARG_NAME, &LogRecord::line},
        {LoggerConfig::TIME_ARG_NAME, &LogRecord::time},
        {LoggerConfig::MESSAGE_FMT_ARG_NAME, &LogRecord::messageFormat},
    };
    for (const auto& entry : fields) {
        // Compares the text, not the pointer, so a caller may pass its own copy of a name. A
        // repeated name overwrites the earlier value.
        if (std::strcmp(entry.name, name) == 0) {
            record.*entry.field = std::move(value);
            return;
        }
    }
}

// Gives "TIME LEVEL [domain] function:line text". The function:line part is left out when the
// function is empty and the line is empty or "0". Each field is escaped separately, so the final
// newline is the only one in the result.
std::string formatLine(const LogRecord& record) {
    std::string line;
    line.reserve(64 + record.text.size());
    line += escapeControlCharacters(record.time);
    line += ' ';
    line += escapeControlCharacters(record.level);
    line += " [";
    line += escapeControlCharacters(record.domain);
    line += ']';
    if (!record.function.empty() || (!record.line.empty() && record.line != "0")) {
        line += ' ';
        line += escapeControlCharacters(record.function);
        line += ':';
        line += escapeControlCharacters(record.line);
    }
    line += ' ';
    line += escapeControlCharacters(record.text);
    line += '\n';
    return line;
}

std::string formatJsonLine(const LogRecord& record) {
    // The ordered variant keeps the keys in insertion order. No manual escaping is needed, because
    // the JSON writer escapes control characters itself and an indent of -1 keeps the object on
    // one line.
    nlohmann::ordered_json object{{"time", record.time},
                                  {"level", record.level},
                                  {"component", record.domain},
                                  {"message", record.text}};
    if (!record.function.empty()) {
        object["function"] = record.function;
    }
    if (!record.line.empty() && record.line != "0") {
        object["line"] = record.line;
    }
    // Bytes that are not UTF-8 become U+FFFD rather than losing the record.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

// Lays each record out as one line on a C stream.
class StreamOutput final : public LoggerConfig::Output {
  public:
    // With `owned` set, the destructor closes the stream, so the caller must not close it too.
    // Standard error is passed as not owned and stays open.
    StreamOutput(std::FILE* stream, bool owned, LineFormat format = LineFormat::Text)
        : stream_(stream), owned_(owned), format_(format) {}
    ~StreamOutput() override {
        if (owned_) {
            std::fclose(stream_);
        }
    }

    // pending_ has no lock of its own: records must arrive one at a time.
    // LoggerConfig::outputTexts() ensures this by holding its mutex from startRecord() to
    // finishRecord().
    void startRecord(const LogParameters&) override { pending_ = LogRecord{}; }

    void addArgument(std::string value, bool positional, const char* name) override {
        addToRecord(pending_, std::move(value), positional, name);
    }

    void finishRecord(const LogParameters&) override {
        // Done here because the format and the positional values are complete only once all
        // arguments have been added.
        pending_.text = fillPlaceholders(pending_.messageFormat, pending_.arguments);
        const std::string line =
            format_ == LineFormat::Json ? formatJsonLine(pending_) : formatLine(pending_);
        // One write per line, so that lines of other writers to the same stream cannot
        // interleave inside it; flushed at once so that no record is lost to a crash.
        std::fwrite(line.data(), 1, line.size(), stream_);
        std::fflush(stream_);
    }

    void flush() override { std::fflush(stream_); }

  private:
    std::FILE* stream_;
    bool owned_;
    LineFormat format_;
    LogRecord pending_;
};

}  // namespace

// Replaces {n} with the n-th argument, counting from 0: "{1}-{0}" with "a" and "b" gives "b-a".
// Inserted text is not scanned again, so an argument containing "{0}" stays as it is.
std::string fillPlaceholders(std::string_view format, const std::vector<std::string>& arguments) {
    std::string out;
    out.reserve(format.size());
    std::size_t pos = 0;
    while (pos < format.size()) {
        const std::size_t open = format.find('{', pos);
        if (open == std::string_view::npos) {
            out.append(format.substr(pos));
            break;
        }
        out.append(format.substr(pos, open - pos));
        std::size_t end = open + 1;
        std::size_t index = 0;
        bool inRange = true;
        while (end < format.size() && isDigit(format[end])) {
            index = index * 10 + static_cast<std::size_t>(format[end] - '0');
            // Beyond any argument list; stop growing so that long digit runs cannot overflow.
            if (index >= arguments.size()) {
                // Stays false for the rest of the digits. With 3 arguments, "{12}" reads 1, then
                // 12, which is clamped to 3 and marked out of range.
                inRange = false;
                index = arguments.size();
            }
            ++end;
        }
        // Needs at least one digit and a closing brace, so "{}" and "{name}" are kept as ordinary
        // text.
        const bool wellFormed = end > open + 1 && end < format.size() && format[end] == '}';
        if (wellFormed && inRange) {
            out.append(arguments[index]);
            pos = end + 1;
        } else if (wellFormed) {
            // An index without an argument leaves its placeholder visible, so "{5}" with two
            // arguments is printed as "{5}".
            out.append(format.substr(open, end + 1 - open));
            pos = end + 1;
        } else {
            // Copy the brace alone and rescan after it, so "{{0}" still fills its "{0}".
            out.push_back('{');
            pos = open + 1;
        }
    }
    return out;
}

std::string escapeControlCharacters(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The unsigned value matters where char is signed: UTF-8 bytes from 0x80 up would be
        // negative and be escaped as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20) {
            out.push_back(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            // Two digits, high half first: byte 0x1B becomes \x1B.
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

std::shared_ptr<LoggerConfig::Output> makeStderrOutput(LineFormat format) {
    return std::make_shared<StreamOutput>(stderr, false, format);
}

std::shared_ptr<LoggerConfig::Output> makeFileOutput(const std::filesystem::path& path) {
    // Appends to an existing file, and 'e' closes the descriptor on exec so that child processes
    // do not inherit it.
    std::FILE* stream = std::fopen(path.c_str(), "ae");
    if (stream == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot open log file " + path.string());
    }
    return std::make_shared<StreamOutput>(stream, true);
}

// ---- MemoryOutput ---------------------------------------------------------------------

void MemoryOutput::startRecord(const LogParameters&) {
    // The lock protects single calls against readers such as records(). It does not span a whole
    // record, so keeping two records apart is up to the caller.
    std::lock_guard lock(mutex_);
    pending_ = LogRecord{};
}

void MemoryOutput::addArgument(std::string value, bool positional, const char* name) {
    std::lock_guard lock(mutex_);
    addToRecord(pending_, std::move(value), positional, name);
}

void MemoryOutput::finishRecord(const LogParameters&) {
    std::lock_guard lock(mutex_);
    pending_.text = fillPlaceholders(pending_.messageFormat, pending_.arguments);
    records_.push_back(std::move(pending_));
    // The move leaves pending_ in an unspecified state, so it is set back to an empty record.
    pending_ = LogRecord{};
}

void MemoryOutput::flush() {
    std::lock_guard lock(mutex_);
    ++flushes_;
}

std::vector<LogRecord> MemoryOutput::records() const {
    // Returns a copy, which later records or clear() cannot change under the reader.
    std::lock_guard lock(mutex_);
    return records_;
}

std::size_t MemoryOutput::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::size_t MemoryOutput::flushCount() const {
    std::lock_guard lock(mutex_);
    return flushes_;
}

// A record that has been started but not finished survives this and is still stored by
// finishRecord().
void MemoryOutput::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
    flushes_ = 0;
}

}  // namespace alm::utils

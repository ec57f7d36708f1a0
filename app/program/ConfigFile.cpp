#include "ConfigFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <toml++/toml.h>

#include "ServeSettings.hpp"
#include "TrustedLinks.hpp"

namespace orlix::program {

namespace {

// A config file is a page of settings; a larger one is a mistake.
constexpr std::size_t kMostBytes = 1024 * 1024;

struct FileText {
    std::string text;
    // Stricter than being accepted: a file owned by root, or one of mode 0644, can be read and
    // still leaves this false.
    bool privateToUser = false;
};

// Reads the file through one descriptor, so that what is judged is what is read. A config file
// names a script to run and where the token is, so another user must not be able to choose or
// change it: it is reached through no other user's link, owned by this user (or root, for a
// shared one) and writable by its owner only. Opened without blocking, so that a FIFO given by
// mistake is refused below instead of waiting for a writer; a regular file reads the same.
FileText readFile(const std::filesystem::path& file) {
    const auto fail = [&](const std::string& why) {
        return ConfigError(file.string() + ": " + why);
    };
    Descriptor fd;
    try {
        fd = openFollowingTrustedLinks(file, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    } catch (const std::system_error& error) {
        throw fail(std::strerror(error.code().value()));
    } catch (const std::runtime_error& error) {
        throw ConfigError(error.what());
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throw fail(std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        throw fail("not a regular file");
    }
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
        throw fail("owned by another user; use a config file of your own");
    }
    if ((status.st_mode & 022) != 0) {
        throw fail("others may change it (chmod go-w " + file.string() + ")");
    }
    if (static_cast<std::size_t>(status.st_size) > kMostBytes) {
        throw fail("larger than " + std::to_string(kMostBytes) + " bytes");
    }
    FileText result;
    result.privateToUser = status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
    char buffer[8192];
    for (;;) {
        const auto count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw fail(std::strerror(errno));
        }
        if (count == 0) {
            break;
        }
        result.text.append(buffer, static_cast<std::size_t>(count));
        if (result.text.size() > kMostBytes) {
            throw fail("larger than " + std::to_string(kMostBytes) + " bytes");
        }
    }
    return result;
}

const char* typeName(toml::node_type type) {
    switch (type) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "a whole number";
        case toml::node_type::floating_point:
            return "a decimal number";
        case toml::node_type::boolean:
            return "true or false";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        default:
            return "a date or time";
    }
}

std::string expectedFor(ServeSetting::Shape shape) {
    switch (shape) {
        case ServeSetting::Shape::Text:
            return "a string";
        case ServeSetting::Shape::Number:
            return "a whole number";
        case ServeSetting::Shape::List:
            return "an array of strings";
        case ServeSetting::Shape::Flag:
            return "true or false";
    }
    // The switch has no default, so a compiler can warn when a new shape lacks a case; this return
    // serves only a value outside the enumerators.
    return "a value";
}

// The match is exact, and null means an unknown key. The pointer leads into what serveSettings()
// returns, so that must outlive this call.
const ServeSetting* settingNamed(std::string_view key) {
    for (const auto& setting : serveSettings()) {
        if (setting.name == key) {
            return &setting;
        }
    }
    return nullptr;
}

// The node's value as the setting's check takes it; nothing when its type does not fit.
std::optional<std::vector<std::string>> textsOf(const toml::node& node, ServeSetting::Shape shape) {
    switch (shape) {
        case ServeSetting::Shape::Text:
            // value_exact converts nothing: a quoted "3" is not taken for a number, nor 3.0 for a
            // whole one.
            if (const auto text = node.value_exact<std::string>()) {
                return std::vector<std::string>{*text};
            }
            return std::nullopt;
        case ServeSetting::Shape::Number:
            if (const auto number = node.value_exact<std::int64_t>()) {
                // A negative number reaches the check as text, which refuses it in its words.
                return std::vector<std::string>{std::to_string(*number)};
            }
            return std::nullopt;
        case ServeSetting::Shape::Flag:
            if (const auto on = node.value_exact<bool>()) {
                return std::vector<std::string>{*on ? "true" : "false"};
            }
            return std::nullopt;
        // One element of another type rejects the whole array, so ["a", 1] gives nothing. An empty
        // array gives an empty list, which is a value and differs from nothing.
        case ServeSetting::Shape::List: {
            const auto* array = node.as_array();
            if (array == nullptr) {
                return std::nullopt;
            }
            std::vector<std::string> texts;
            for (const auto& element : *array) {
                const auto text = element.value_exact<std::string>();
                if (!text) {
                    return std::nullopt;
                }
                texts.push_back(*text);
            }
            return texts;
        }
    }
    return std::nullopt;
}

}  // namespace

ConfigFile ConfigFile::load(const std::filesystem::path& file) {
    const auto [text, privateToUser] = readFile(file);
    toml::table table;
    try {
        table = toml::parse(text, file.string());
    } catch (const toml::parse_error& error) {
        throw ConfigError(file.string() + ":" + std::to_string(error.source().begin.line) + ": " +
                          std::string(error.description()));
    }
    ConfigFile config;
    config.path_ = file;
    config.privateToUser_ = privateToUser;
    // The table iterates in key order, not file order, so of two mistakes the one whose key sorts
    // first is reported.
    for (const auto& [key, node] : table) {
        const std::size_t line = key.source().begin.line;
        const auto at = file.string() + ":" + std::to_string(line) + ": " + std::string(key.str());
        const auto* setting = settingNamed(key.str());
        if (setting == nullptr) {
            throw ConfigError(at + ": unknown key (orlix serve --generate-config lists them all)");
        }
        auto texts = textsOf(node, setting->shape);
        if (!texts) {
            throw ConfigError(at + ": needs " + expectedFor(setting->shape) + ", not " +
                              typeName(node.type()));
        }
        // TOML forbids a repeated key and the parser has already thrown for one, so emplace does
        // not meet a name it holds.
        config.values_.emplace(setting->name, Value{std::move(*texts), line});
    }
    return config;
}

std::optional<std::filesystem::path> ConfigFile::defaultPath(
    const std::function<std::optional<std::string>(const std::string&)>& variable) {
    // An empty variable counts as unset and falls through to the next choice.
    if (const auto home = variable("XDG_CONFIG_HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / "orlix" / "config.toml";
    }
    if (const auto home = variable("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".config" / "orlix" / "config.toml";
    }
    return std::nullopt;
}

// Null when the file does not set the key; otherwise the pointer is into this object's map and
// must not outlive it.
const ConfigFile::Value* ConfigFile::find(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

// The value must come from this object's find: it carries only its line, and the path is taken
// from here.
std::string ConfigFile::where(const Value& value) const {
    return path_.string() + ":" + std::to_string(value.line);
}

}  // namespace orlix::program

#pragma once

// A config file of `orlix serve` (TOML): one key per setting, named as its option without the
// dashes in front ("port-retries = 3"). Every key and value is checked when the file is read,
// so that a mistake names the file, the line and the key, and stops the start, rather than
// being noticed (or not) later.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orlix::program {

// The text says "FILE:LINE: KEY: what is wrong".
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ConfigFile {
  public:
    struct Value {
        // As the setting's check takes them: one element, or one per element of an array; a
        // number in decimal, a switch "true" or "false".
        std::vector<std::string> texts;
        std::size_t line = 0;
    };

    // Reads and checks `file` against the settings of serve. Throws ConfigError.
    static ConfigFile load(const std::filesystem::path& file);

    // $XDG_CONFIG_HOME/orlix/config.toml, else ~/.config/orlix/config.toml; none without
    // either variable. `variable` looks an environment variable up.
    static std::optional<std::filesystem::path> defaultPath(
        const std::function<std::optional<std::string>(const std::string&)>& variable);

    const std::filesystem::path& path() const { return path_; }
    const Value* find(const std::string& key) const;
    // "FILE:LINE", for messages about a value.
    std::string where(const Value& value) const;
    // Owned by the effective user, and neither readable nor writable by anyone else: only such
    // a file may hold the token.
    bool privateToUser() const { return privateToUser_; }

  private:
    std::filesystem::path path_;
    std::map<std::string, Value> values_;
    bool privateToUser_ = false;
};

}  // namespace orlix::program

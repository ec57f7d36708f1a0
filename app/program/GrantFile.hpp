#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CommandLine.hpp"

// The view grants of this user: one TOML file beside the config file
// ($XDG_CONFIG_HOME/orlix/grants.toml, else ~/.config/orlix/grants.toml), one [[grant]] table
// each. It holds no token, only each one's salted hash (GrantToken.hpp), and is checked as the
// token file is: this user's, a regular file, and neither readable nor writable by anyone else.
//
// Writers (`orlix share`, a server recording when a grant was last used) change it under a lock
// file beside it (grants.lock, flock), reading it again under the lock, and replace it through a
// temporary file and a rename: two writers at once lose neither's change, and a reader sees the
// old file or the new one. A file that cannot be read as grants is refused, never rewritten, so
// that a mistake in it loses no grant.
namespace orlix::program {

using GrantTime = std::chrono::sys_seconds;

struct Grant {
    std::string id;  // 8 hex digits
    std::string label;
    std::vector<std::string> layouts;  // the layouts it shows; empty: every layout
    GrantTime created{};
    std::optional<GrantTime> expires;
    std::optional<GrantTime> lastUsed;
    std::optional<GrantTime> revoked;
    std::string salt;  // hex; the key of the token's hash
    std::string hash;  // hex HMAC-SHA-256 of the token

    bool expiredAt(GrantTime now) const { return expires && *expires <= now; }
};

// A grants file that cannot be used; the text names the file (and the line) and says why.
class GrantFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The grants that `text` (the file `shown`) holds. Throws GrantFileError.
std::vector<Grant> parseGrants(std::string_view text, const std::string& shown);

// The file's text for `grants`; parseGrants reads it back as they are.
std::string grantsText(const std::vector<Grant>& grants);

class GrantFile {
  public:
    // grants.toml in the folder of the default config file; none without XDG_CONFIG_HOME or
    // HOME.
    static std::optional<std::filesystem::path> defaultPath(const Environment& environment);

    explicit GrantFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    // The grants; none when the file (or its folder) is missing. Throws GrantFileError.
    std::vector<Grant> read() const;

    // Under the lock: reads the grants, lets `edit` change them, and writes them when it
    // answers true. Grants revoked or expired a month ago are dropped then. The folder is
    // created (0700) when missing. Throws GrantFileError, and what `edit` throws (nothing is
    // written then).
    void change(const std::function<bool(std::vector<Grant>&)>& edit) const;

  private:
    std::filesystem::path path_;
};

}  // namespace orlix::program

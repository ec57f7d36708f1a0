#include "GrantFile.hpp"

#include <fcntl.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "ConfigFile.hpp"
#include "Folder.hpp"
#include "TrustedLinks.hpp"

namespace orlix::program {

namespace {

// Far more grants than anyone hands out; a larger file is not one this program wrote.
constexpr std::size_t kMostBytes = 1024 * 1024;
constexpr const char* kLockName = "grants.lock";
// How long a revoked or expired grant is still told apart from a wrong token.
constexpr auto kEndedKept = std::chrono::days(30);
// The file's last line: a file cut short (a disk that filled, a copy stopped) lacks it, and
// would otherwise read as fewer grants, or none.
constexpr std::string_view kLastLine = "# end of the grants\n";

const std::set<std::string, std::less<>> kKeys = {
    "id", "label", "layouts", "created", "expires", "last-used", "revoked", "salt", "hash"};

bool isHex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

toml::date_time tomlTime(GrantTime time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    return toml::date_time(
        toml::date(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day())),
        toml::time(static_cast<unsigned>(clock.hours().count()),
                   static_cast<unsigned>(clock.minutes().count()),
                   static_cast<unsigned>(clock.seconds().count())),
        toml::time_offset());
}

GrantTime grantTime(const toml::date_time& value) {
    const auto day = std::chrono::sys_days(std::chrono::year_month_day(
        std::chrono::year(value.date.year), std::chrono::month(value.date.month),
        std::chrono::day(value.date.day)));
    const auto offset = std::chrono::minutes(value.offset ? value.offset->minutes : 0);
    return day + std::chrono::hours(value.time.hour) + std::chrono::minutes(value.time.minute) +
           std::chrono::seconds(value.time.second) - offset;
}

// Reads one [[grant]] table; `fail` makes the error for a member (or the table) that is wrong.
class GrantReader {
  public:
    GrantReader(const toml::table& table, std::string where)
        : table_(table), where_(std::move(where)) {}

    Grant read() const {
        for (const auto& [key, node] : table_) {
            if (!kKeys.contains(key.str())) {
                throw fail(std::string(key.str()), "unknown key");
            }
        }
        Grant grant;
        grant.id = text("id", true);
        if (!isHex(grant.id, 8)) {
            throw fail("id", "not 8 hex digits");
        }
        grant.label = text("label", false);
        grant.layouts = layouts();
        grant.created = time("created").value_or(GrantTime{});
        if (!table_.contains("created")) {
            throw fail("created", "missing");
        }
        grant.expires = time("expires");
        grant.lastUsed = time("last-used");
        grant.revoked = time("revoked");
        grant.salt = text("salt", true);
        grant.hash = text("hash", true);
        if (!isHex(grant.salt, 32) || !isHex(grant.hash, 64)) {
            throw fail("hash", "the salt or the hash is not one this program writes");
        }
        return grant;
    }

  private:
    GrantFileError fail(const std::string& key, const std::string& why) const {
        return GrantFileError(where_ + ": " + key + ": " + why);
    }

    std::string text(const char* key, bool required) const {
        const auto* node = table_.get(key);
        if (node == nullptr) {
            if (required) {
                throw fail(key, "missing");
            }
            return {};
        }
        const auto value = node->value_exact<std::string>();
        if (!value) {
            throw fail(key, "needs a string");
        }
        return *value;
    }

    std::optional<GrantTime> time(const char* key) const {
        const auto* node = table_.get(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        const auto* value = node->as_date_time();
        if (value == nullptr || !value->get().offset) {
            throw fail(key, "needs a date and time with its offset (2027-01-05T04:30:00Z)");
        }
        return grantTime(value->get());
    }

    std::vector<std::string> layouts() const {
        const auto* node = table_.get("layouts");
        if (node == nullptr) {
            return {};
        }
        const auto* array = node->as_array();
        std::vector<std::string> names;
        if (array == nullptr) {
            throw fail("layouts", "needs an array of strings");
        }
        for (const auto& element : *array) {
            const auto name = element.value_exact<std::string>();
            if (!name) {
                throw fail("layouts", "needs an array of strings");
            }
            names.push_back(*name);
        }
        return names;
    }

    const toml::table& table_;
    std::string where_;
};

std::string refusal(const std::string& what) {
    return what + " (the file is left as it is: mend it, or remove it to end every grant)";
}

std::optional<Folder> openFolder(const std::filesystem::path& folder, bool createMissing) {
    try {
        if (createMissing) {
            // Creates what is missing of the path (0700), following no other user's link.
            openFollowingTrustedLinks(folder, O_PATH | O_DIRECTORY, MissingFolders::Create);
        }
        return Folder::open(folder);
    } catch (const std::system_error& error) {
        if (!createMissing && error.code() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        throw GrantFileError(folder.string() + ": " + error.code().message());
    } catch (const std::runtime_error& error) {
        throw GrantFileError(error.what());
    }
}

std::vector<Grant> readFrom(const Folder& folder, const std::filesystem::path& file) {
    std::string text;
    try {
        text = folder.readFile(file.filename().string(), kMostBytes);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return {};
        }
        throw GrantFileError(file.string() + ": " + error.code().message());
    } catch (const std::runtime_error& error) {
        throw GrantFileError(error.what());
    }
    return parseGrants(text, file.string());
}

void dropLongEnded(std::vector<Grant>& grants, GrantTime now) {
    std::erase_if(grants, [now](const Grant& grant) {
        const auto ended = grant.revoked ? grant.revoked : grant.expires;
        return ended && *ended + kEndedKept < now;
    });
}

}  // namespace

std::vector<Grant> parseGrants(std::string_view text, const std::string& shown) {
    if (!text.ends_with(kLastLine)) {
        throw GrantFileError(refusal(shown + ": it does not end with the line \"" +
                                     std::string(kLastLine.substr(0, kLastLine.size() - 1)) +
                                     "\", so it may be cut short"));
    }
    toml::table table;
    try {
        table = toml::parse(text, shown);
    } catch (const toml::parse_error& error) {
        throw GrantFileError(refusal(shown + ":" + std::to_string(error.source().begin.line) +
                                     ": " + std::string(error.description())));
    }
    std::vector<Grant> grants;
    std::set<std::string> ids;
    for (const auto& [key, node] : table) {
        const auto* array = node.as_array();
        if (key.str() != "grant" || array == nullptr || !array->is_array_of_tables()) {
            throw GrantFileError(refusal(shown + ":" + std::to_string(key.source().begin.line) +
                                         ": " + std::string(key.str()) +
                                         ": only [[grant]] tables belong here"));
        }
        for (const auto& element : *array) {
            const auto where = shown + ":" + std::to_string(element.source().begin.line);
            try {
                grants.push_back(GrantReader(*element.as_table(), where).read());
            } catch (const GrantFileError& error) {
                throw GrantFileError(refusal(error.what()));
            }
            if (!ids.insert(grants.back().id).second) {
                throw GrantFileError(refusal(where + ": id: " + grants.back().id + " twice"));
            }
        }
    }
    return grants;
}

std::string grantsText(const std::vector<Grant>& grants) {
    toml::array tables;
    for (const auto& grant : grants) {
        toml::table table{{"id", grant.id},
                          {"created", tomlTime(grant.created)},
                          {"salt", grant.salt},
                          {"hash", grant.hash}};
        if (!grant.label.empty()) {
            table.insert("label", grant.label);
        }
        if (!grant.layouts.empty()) {
            toml::array layouts;
            for (const auto& layout : grant.layouts) {
                layouts.push_back(layout);
            }
            table.insert("layouts", std::move(layouts));
        }
        const std::pair<const char*, const std::optional<GrantTime>*> times[] = {
            {"expires", &grant.expires},
            {"last-used", &grant.lastUsed},
            {"revoked", &grant.revoked}};
        for (const auto& [key, time] : times) {
            if (*time) {
                table.insert(key, tomlTime(**time));
            }
        }
        tables.push_back(std::move(table));
    }
    std::ostringstream text;
    text << "# The view grants of orlix share (orlix share --help): only a hash of each token.\n";
    if (!tables.empty()) {
        text << toml::table{{"grant", std::move(tables)}} << "\n";
    }
    text << kLastLine;
    return text.str();
}

std::optional<std::filesystem::path> GrantFile::defaultPath(const Environment& environment) {
    const auto config = ConfigFile::defaultPath(environment);
    if (!config) {
        return std::nullopt;
    }
    return config->parent_path() / "grants.toml";
}

std::vector<Grant> GrantFile::read() const {
    const auto folder = openFolder(path_.parent_path(), false);
    return folder ? readFrom(*folder, path_) : std::vector<Grant>{};
}

void GrantFile::change(const std::function<bool(std::vector<Grant>&)>& edit) const {
    const auto folder = openFolder(path_.parent_path(), true);
    Descriptor lock;
    try {
        lock = folder->lockFile(kLockName);
    } catch (const std::system_error& error) {
        throw GrantFileError(std::string(error.what()));
    } catch (const std::runtime_error& error) {
        throw GrantFileError(error.what());
    }
    auto grants = readFrom(*folder, path_);
    if (!edit(grants)) {
        return;
    }
    dropLongEnded(grants,
                  std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    const std::string text = grantsText(grants);
    if (text.size() > kMostBytes) {
        throw GrantFileError(path_.string() + ": too many grants to keep; revoke some first");
    }
    try {
        folder->writeFile(path_.filename().string(), text);
    } catch (const std::system_error& error) {
        throw GrantFileError(std::string(error.what()) + ": " + error.code().message());
    }
}

}  // namespace orlix::program

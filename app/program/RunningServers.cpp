#include "RunningServers.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "Folder.hpp"

namespace orlix::program {

namespace {

constexpr const char* kPrefix = "serve-";
constexpr const char* kSuffix = ".json";
// The names of this process's own files start with this.
std::string filePrefix(pid_t pid) {
    return kPrefix + std::to_string(pid);
}

std::string serverFileName(pid_t pid) {
    return filePrefix(pid) + kSuffix;
}

bool isAlive(pid_t pid) {
    // Signal 0 delivers nothing and only checks the process. EPERM means that it exists but may
    // not be signalled, which still counts as alive.
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Whether `pid` runs this program: process ids are reused, so a live one is not enough.
bool runsOrlix(pid_t pid) {
    // With an error code the read does not throw; a process that has just ended, or whose link
    // cannot be read, counts as not this program.
    std::error_code error;
    std::string program =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    if (error) {
        return false;
    }
    // A program file replaced while it runs (a rebuild) reads as "... (deleted)".
    const std::string deleted = " (deleted)";
    // For "/opt/bin/orlix (deleted)" the last 10 characters are cut, which leaves a path whose
    // file name is "orlix".
    if (program.size() > deleted.size() &&
        program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0) {
        program.resize(program.size() - deleted.size());
    }
    return std::filesystem::path(program).filename() == "orlix";
}

void removeFilesOf(const Folder& folder, pid_t pid) {
    const std::string prefix = filePrefix(pid);
    for (const auto& name : folder.names()) {
        // The dash after the id matters: for process 12 it matches "serve-12-page" but not
        // "serve-123.json", which belongs to another process.
        if (name == prefix + kSuffix || name.rfind(prefix + "-", 0) == 0) {
            folder.removeFile(name);
        }
    }
}

std::optional<pid_t> pidOfName(const std::string& name) {
    const std::size_t prefix = std::char_traits<char>::length(kPrefix);
    const std::size_t suffix = std::char_traits<char>::length(kSuffix);
    // The name must be longer than prefix and suffix together, so at least one character is left
    // for the id.
    if (name.size() <= prefix + suffix || name.rfind(kPrefix, 0) != 0 ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
        return std::nullopt;
    }
    const std::string digits = name.substr(prefix, name.size() - prefix - suffix);
    // Nine digits at most fit a 32-bit pid_t, so the conversion below cannot overflow.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
        return std::nullopt;
    }
    const auto pid = static_cast<pid_t>(std::stol(digits));
    // One name per process: the one serve writes.
    return serverFileName(pid) == name ? std::optional(pid) : std::nullopt;
}

// Another user's file (one that root chose to plant, say) is not this user's to read or
// remove.
bool isThisUsersFile(const Folder& folder, const std::string& name) {
    // A file that has vanished since the names were read has no status and is passed over like a
    // foreign one.
    const auto status = folder.statusOf(name);
    return status && S_ISREG(status->st_mode) && status->st_uid == geteuid();
}

}  // namespace

void to_json(nlohmann::json& json, const RunningServer& server) {
    json = {{"pid", server.pid},     {"port", server.port},       {"url", server.url},
            {"token", server.token}, {"session", server.session}, {"project", server.project}};
}

void from_json(const nlohmann::json& json, RunningServer& server) {
    // at() throws for a missing key and get_to() for a value of the wrong type; listRunningServers
    // catches both and skips the file. The keys have to match those in to_json.
    json.at("pid").get_to(server.pid);
    json.at("port").get_to(server.port);
    json.at("url").get_to(server.url);
    json.at("token").get_to(server.token);
    json.at("session").get_to(server.session);
    json.at("project").get_to(server.project);
}

std::filesystem::path runtimeFolder() {
    // A relative path is ignored, since it would name a different folder for each working
    // directory; the same holds for HOME below, where the user database is asked instead.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / "orlix";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* user = getpwuid(geteuid());
        home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
        throw std::runtime_error("no home folder for the running-servers files");
    }
    return std::filesystem::path(home) / ".orlix" / "runtime";
}

Folder openRuntimeFolder(const std::filesystem::path& path, bool createMissing) {
    try {
        return Folder::openPrivate(path, createMissing);
    } catch (const std::system_error&) {
        throw;
    } catch (const std::runtime_error& refusal) {
        throw std::runtime_error(std::string("refusing the runtime folder: ") + refusal.what());
    }
}

std::string companionName(pid_t pid, const std::string& suffix) {
    // The name starts as removeFilesOf expects, so the file is cleared along with a dead process's
    // own, and pidOfName does not take it for a server's.
    return filePrefix(pid) + "-" + suffix;
}

RunningServerFile::RunningServerFile(const Folder& folder, const RunningServer& server)
    : folder_(folder), name_(serverFileName(server.pid)) {
    update(server);
}

RunningServerFile::~RunningServerFile() {
    // Only the file of this name goes; companion files are not touched here.
    folder_.removeFile(name_);
}

void RunningServerFile::update(const RunningServer& server) {
    folder_.writeFile(name_, nlohmann::json(server).dump() + "\n");
}

std::vector<RunningServer> listRunningServers(const Folder& folder) {
    // The first pass only picks names and the second reads or removes, because removing one dead
    // process's files can take several names of the folder.
    std::vector<std::pair<pid_t, std::string>> files;
    for (const auto& name : folder.names()) {
        if (const auto pid = pidOfName(name); pid && isThisUsersFile(folder, name)) {
            files.emplace_back(*pid, name);
        }
    }
    std::vector<RunningServer> servers;
    for (const auto& [pid, name] : files) {
        if (!isAlive(pid) || !runsOrlix(pid)) {
            removeFilesOf(folder, pid);
            continue;
        }
        try {
            auto server =
                nlohmann::json::parse(folder.readFile(name, 64 * 1024)).get<RunningServer>();
            // The id inside must agree with the one in the name, since only the latter was checked
            // against the running processes.
            if (server.pid == pid) {
                servers.push_back(std::move(server));
            }
        } catch (const std::exception&) {
            // Not a file this program wrote, or one of another version: not ours to judge.
        }
    }
    // Sorted as numbers, so process 99 comes before 100.
    std::sort(servers.begin(), servers.end(),
              [](const RunningServer& a, const RunningServer& b) { return a.pid < b.pid; });
    return servers;
}

std::vector<RunningServer> runningServersOfThisUser() {
    try {
        return listRunningServers(openRuntimeFolder(runtimeFolder(), false));
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) {
            return {};
        }
        throw;
    }
}

}  // namespace orlix::program

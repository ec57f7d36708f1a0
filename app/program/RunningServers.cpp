#include "RunningServers.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "PrivateFiles.hpp"

namespace orlix::program {

namespace {

constexpr const char* kPrefix = "serve-";
constexpr const char* kSuffix = ".json";
// The names of this process's own files start with this.
std::string filePrefix(pid_t pid) {
    return kPrefix + std::to_string(pid);
}

std::filesystem::path serverFile(const std::filesystem::path& folder, pid_t pid) {
    return folder / (filePrefix(pid) + kSuffix);
}

bool isAlive(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Whether `pid` runs this program: process ids are reused, so a live one is not enough.
bool runsOrlix(pid_t pid) {
    std::error_code error;
    std::string program =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    if (error) {
        return false;
    }
    // A program file replaced while it runs (a rebuild) reads as "... (deleted)".
    const std::string deleted = " (deleted)";
    if (program.size() > deleted.size() &&
        program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0) {
        program.resize(program.size() - deleted.size());
    }
    return std::filesystem::path(program).filename() == "orlix";
}

void removeFilesOf(const std::filesystem::path& folder, pid_t pid) {
    std::error_code ignored;
    const std::string prefix = filePrefix(pid);
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name == prefix + kSuffix || name.rfind(prefix + "-", 0) == 0) {
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

std::optional<pid_t> pidOfName(const std::string& name) {
    const std::size_t prefix = std::char_traits<char>::length(kPrefix);
    const std::size_t suffix = std::char_traits<char>::length(kSuffix);
    if (name.size() <= prefix + suffix || name.rfind(kPrefix, 0) != 0 ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
        return std::nullopt;
    }
    const std::string digits = name.substr(prefix, name.size() - prefix - suffix);
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(digits));
}

}  // namespace

void to_json(nlohmann::json& json, const RunningServer& server) {
    json = {{"pid", server.pid},     {"port", server.port},       {"url", server.url},
            {"token", server.token}, {"session", server.session}, {"project", server.project}};
}

void from_json(const nlohmann::json& json, RunningServer& server) {
    json.at("pid").get_to(server.pid);
    json.at("port").get_to(server.port);
    json.at("url").get_to(server.url);
    json.at("token").get_to(server.token);
    json.at("session").get_to(server.session);
    json.at("project").get_to(server.project);
}

std::filesystem::path runtimeFolder() {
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

std::filesystem::path companionFile(const std::filesystem::path& folder, pid_t pid,
                                    const std::string& suffix) {
    return folder / (filePrefix(pid) + "-" + suffix);
}

RunningServerFile::RunningServerFile(const std::filesystem::path& folder,
                                     const RunningServer& server)
    : path_(serverFile(folder, server.pid)) {
    makePrivateFolder(folder);
    update(server);
}

RunningServerFile::~RunningServerFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void RunningServerFile::update(const RunningServer& server) {
    writePrivateFile(path_, nlohmann::json(server).dump() + "\n");
}

std::vector<RunningServer> listRunningServers(const std::filesystem::path& folder) {
    std::vector<std::pair<pid_t, std::filesystem::path>> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (const auto pid = pidOfName(entry.path().filename().string())) {
            files.emplace_back(*pid, entry.path());
        }
    }
    std::vector<RunningServer> servers;
    for (const auto& [pid, file] : files) {
        if (!isAlive(pid) || !runsOrlix(pid)) {
            removeFilesOf(folder, pid);
            continue;
        }
        try {
            auto server =
                nlohmann::json::parse(readSmallFile(file, 64 * 1024, true)).get<RunningServer>();
            if (server.pid == pid) {
                servers.push_back(std::move(server));
            }
        } catch (const std::exception&) {
            // Not a file this program wrote, or one of another version: not ours to judge.
        }
    }
    std::sort(servers.begin(), servers.end(),
              [](const RunningServer& a, const RunningServer& b) { return a.pid < b.pid; });
    return servers;
}

}  // namespace orlix::program

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The running-servers files: while serving, each `orlix serve` keeps one file in the user's
// runtime folder that says where it serves, so that `orlix list` can print every running
// server's link.
//
// The folder is $XDG_RUNTIME_DIR/orlix, else ~/.orlix/runtime; mode 0700, files 0600, since
// a file holds the access token. A file whose process has ended, or whose process id now
// belongs to another program, is stale: readers ignore and remove it.
namespace orlix::program {

struct RunningServer {
    pid_t pid = 0;
    std::uint16_t port = 0;
    std::string url;  // the dashboard link, with session and token
    std::string token;
    std::string session;
    std::string project;
};

void to_json(nlohmann::json& json, const RunningServer& server);
void from_json(const nlohmann::json& json, RunningServer& server);

// The folder (not created). Throws std::runtime_error when the user has no home folder.
std::filesystem::path runtimeFolder();

// This process's file: written by the constructor, rewritten by update(), removed by the
// destructor. The folder is created (private) when missing.
class RunningServerFile {
  public:
    // Throws std::runtime_error or std::system_error when the file cannot be written.
    RunningServerFile(const std::filesystem::path& folder, const RunningServer& server);
    ~RunningServerFile();
    RunningServerFile(const RunningServerFile&) = delete;
    RunningServerFile& operator=(const RunningServerFile&) = delete;

    void update(const RunningServer& server);
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The file of a process beside its running-servers file, e.g. its browser redirect page.
std::filesystem::path companionFile(const std::filesystem::path& folder, pid_t pid,
                                    const std::string& suffix);

// The servers whose files are in `folder`, by process id; stale files are removed.
std::vector<RunningServer> listRunningServers(const std::filesystem::path& folder);

}  // namespace orlix::program

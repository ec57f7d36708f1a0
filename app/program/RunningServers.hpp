#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Folder.hpp"

// The running-servers files: while serving, each `orlix serve` keeps one file in the user's
// runtime folder that says where it serves, so that `orlix list` can print every running
// server's link.
//
// The folder is $XDG_RUNTIME_DIR/orlix, else ~/.orlix/runtime; mode 0700, files 0600, since
// a file holds the access token, and all of them this user's: another user's would let that
// user read the token or plant a link. A file whose process has ended, or whose process id now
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

// The folder's path (not created). Throws std::runtime_error when the user has no home folder.
std::filesystem::path runtimeFolder();

// The folder `path` opened with the checks that serve and list both make (see
// Folder::openPrivate): this user's, reached through no other user's symbolic link, mode
// 0700; created when missing if `createMissing`. Throws std::runtime_error for a refusal and
// std::system_error when it cannot be opened (ENOENT: it is missing).
Folder openRuntimeFolder(const std::filesystem::path& path, bool createMissing);

// This process's file in the runtime folder: written by the constructor, rewritten by
// update(), removed by the destructor. The folder must outlive it.
class RunningServerFile {
  public:
    // Throws std::system_error when the file cannot be written.
    RunningServerFile(const Folder& folder, const RunningServer& server);
    ~RunningServerFile();
    RunningServerFile(const RunningServerFile&) = delete;
    RunningServerFile& operator=(const RunningServerFile&) = delete;

    void update(const RunningServer& server);

  private:
    const Folder& folder_;
    std::string name_;
};

// The name of a process's file beside its running-servers file, e.g. its browser redirect
// page.
std::string companionName(pid_t pid, const std::string& suffix);

// The servers whose files are in `folder`, by process id. Only this user's files named by a
// process id as the program writes it count (serve-123.json, not serve-0123.json, which would
// list one server twice); stale files are removed.
std::vector<RunningServer> listRunningServers(const Folder& folder);

// The servers in this user's runtime folder, checked as serve checks it; none when the folder
// is missing.
std::vector<RunningServer> runningServersOfThisUser();

}  // namespace orlix::program

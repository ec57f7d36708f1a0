#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "RunningServers.hpp"
#include "StatusLines.hpp"

namespace orlix::bridge {
class BayeuxServer;
}

// What serve does when a dashboard session opens (the startup script's host function that
// openDashboard calls hands it the session): the server is told of it (pages that come without
// a session, or with one that is not open, get the latest; every one told counts as open), the
// running-servers file names it, and the user gets the link once, on
// standard output and in a browser when one can be started.
//
// Who calls it: serve, on the main thread. It outlives the script host that calls open().
// It opens the runtime folder when made: a folder that is refused (another user's, say) stops
// the start, one that cannot be made only leaves the server out of `orlix list`.
namespace orlix::program {

struct DashboardSite {
    // Where the server listens: the link's host (see linkHost).
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::string token;
    std::string project;
    bool openBrowser = true;
    bool tls = false;  // the link is https
    std::string basePath = "/";
};

class DashboardOpener {
  public:
    // `out` gets the link; `log` the lines about what could not be done. Throws
    // std::runtime_error when the runtime folder is refused.
    DashboardOpener(orlix::bridge::BayeuxServer& server, DashboardSite site, std::ostream& out,
                    const StatusLines& log);
    // Removes the running-servers file and the browser's redirect page.
    ~DashboardOpener();
    DashboardOpener(const DashboardOpener&) = delete;
    DashboardOpener& operator=(const DashboardOpener&) = delete;

    void open(const std::string& session);

  private:
    void recordRunningServer(const RunningServer& server);
    bool startBrowser(const std::string& url);

    orlix::bridge::BayeuxServer& server_;
    DashboardSite site_;
    std::ostream& out_;
    const StatusLines& log_;
    std::optional<Folder> folder_;  // the runtime folder; none when there is none to use
    std::unique_ptr<RunningServerFile> file_;
    std::optional<std::string> redirectPage_;  // its name in the folder
    bool announced_ = false;
};

}  // namespace orlix::program

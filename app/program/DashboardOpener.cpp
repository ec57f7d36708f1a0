#include "DashboardOpener.hpp"

#include <unistd.h>

#include <ostream>
#include <system_error>

#include "Browser.hpp"
#include "UrlText.hpp"
#include "bridge/BayeuxServer.hpp"

namespace orlix::program {

namespace {

// The runtime folder; none (said in `log`) when the user has none or it cannot be made, since
// serving goes on without it. A refused one throws.
std::optional<Folder> usableRuntimeFolder(const StatusLines& log) {
    std::filesystem::path path;
    try {
        path = runtimeFolder();
    } catch (const std::runtime_error& error) {
        log.info(error.what());
        return std::nullopt;
    }
    try {
        return openRuntimeFolder(path, true);
    } catch (const std::system_error& error) {
        log.info(std::string(error.what()) + "; `orlix list` will not show this server");
        return std::nullopt;
    }
}

}  // namespace

DashboardOpener::DashboardOpener(orlix::bridge::BayeuxServer& server, DashboardSite site,
                                 std::ostream& out, const StatusLines& log)
    : server_(server)
    , site_(std::move(site))
    , out_(out)
    , log_(log)
    , folder_(usableRuntimeFolder(log_)) {}

DashboardOpener::~DashboardOpener() {
    file_.reset();
    if (redirectPage_) {
        folder_->removeFile(*redirectPage_);
    }
}

void DashboardOpener::open(const std::string& session) {
    server_.announceDashboardSession(session);
    const std::string url = dashboardUrl(site_.tls ? "https" : "http", site_.address, site_.port,
                                         site_.basePath, session, site_.token);
    recordRunningServer({getpid(), site_.port, url, site_.token, session, site_.project});

    const bool browser = site_.openBrowser && startBrowser(url);
    out_ << "dashboard: " << url;
    if (site_.openBrowser && !browser) {
        out_ << "  (no browser could be started here: open this link in one)";
    }
    out_ << "\n";
    if (!announced_) {
        out_ << "Press Ctrl-C to stop.\n";
        announced_ = true;
    }
    out_.flush();
}

void DashboardOpener::recordRunningServer(const RunningServer& server) {
    if (!folder_) {
        return;
    }
    try {
        if (file_) {
            file_->update(server);
        } else {
            file_ = std::make_unique<RunningServerFile>(*folder_, server);
        }
    } catch (const std::exception& error) {
        log_.info(std::string(error.what()) + "; `orlix list` will not show this server");
    }
}

bool DashboardOpener::startBrowser(const std::string& url) {
    // The redirect page lives in the private runtime folder; without one, no browser is
    // started rather than one with the token on its command line.
    if (!file_) {
        return false;
    }
    redirectPage_ = companionName(getpid(), "open.html");
    try {
        return openBrowser(url, *folder_, *redirectPage_);
    } catch (const std::exception& error) {
        log_.info(std::string("cannot start a browser: ") + error.what());
        return false;
    }
}

}  // namespace orlix::program

#include "DashboardOpener.hpp"

#include <unistd.h>

#include <ostream>

#include "Browser.hpp"
#include "UrlText.hpp"
#include "bridge/BayeuxServer.hpp"

namespace orlix::program {

DashboardOpener::DashboardOpener(orlix::bridge::BayeuxServer& server, DashboardSite site,
                                 std::ostream& out, std::ostream& log)
    : server_(server), site_(std::move(site)), out_(out), log_(log) {
    try {
        folder_ = runtimeFolder();
    } catch (const std::exception& error) {
        log_ << "orlix: " << error.what() << std::endl;
    }
}

DashboardOpener::~DashboardOpener() {
    file_.reset();
    if (redirectPage_) {
        std::error_code ignored;
        std::filesystem::remove(*redirectPage_, ignored);
    }
}

void DashboardOpener::open(const std::string& session) {
    server_.setDashboardSession(session);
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
        log_ << "orlix: " << error.what() << "; `orlix list` will not show this server"
             << std::endl;
    }
}

bool DashboardOpener::startBrowser(const std::string& url) {
    // The redirect page lives in the private runtime folder; without one, no browser is
    // started rather than one with the token on its command line.
    if (!file_) {
        return false;
    }
    redirectPage_ = companionFile(*folder_, getpid(), "open.html");
    try {
        return openBrowser(url, *redirectPage_);
    } catch (const std::exception& error) {
        log_ << "orlix: cannot start a browser: " << error.what() << std::endl;
        return false;
    }
}

}  // namespace orlix::program

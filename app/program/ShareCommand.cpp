#include <algorithm>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "AccessToken.hpp"
#include "Commands.hpp"
#include "ConfigFile.hpp"
#include "GrantFile.hpp"
#include "GrantStore.hpp"
#include "GrantToken.hpp"
#include "RunningServers.hpp"
#include "SettingSources.hpp"
#include "ShareCommandLine.hpp"
#include "UrlText.hpp"

namespace orlix::program {

namespace {

GrantFile grantFile(const Environment& environment) {
    const auto path = GrantFile::defaultPath(environment);
    if (!path) {
        throw std::runtime_error(
            "no folder for the grants file: set XDG_CONFIG_HOME or HOME to where it may go");
    }
    return GrantFile(*path);
}

std::string timeText(GrantTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// `server`'s link with `token` in place of its own.
std::string linkWithToken(const RunningServer& server, const std::string& token) {
    const auto at = server.url.rfind("&token=");
    if (at == std::string::npos) {
        return server.url;
    }
    return server.url.substr(0, at) + "&token=" + percentEncoded(token);
}

std::string layoutsText(const Grant& grant) {
    if (grant.layouts.empty()) {
        return "every layout";
    }
    std::string text;
    for (const auto& layout : grant.layouts) {
        text += (text.empty() ? "" : ", ") + layout;
    }
    return text;
}

std::string endText(const Grant& grant, GrantTime now) {
    if (grant.revoked) {
        return "revoked " + timeText(*grant.revoked);
    }
    if (!grant.expires) {
        return "never";
    }
    return (grant.expiredAt(now) ? "expired " : "") + timeText(*grant.expires);
}

int create(const ShareOptions& options, const Environment& environment) {
    const GrantTime now = GrantStore::systemNow();
    std::string token;
    Grant made;
    grantFile(environment).change([&](std::vector<Grant>& grants) {
        const auto taken = [&](const std::string& id) {
            return std::any_of(grants.begin(), grants.end(),
                               [&](const Grant& grant) { return grant.id == id; });
        };
        do {
            made.id = newGrantId();
        } while (taken(made.id));
        token = newGrantToken(made.id);
        made.label = options.label;
        made.layouts = options.layouts;
        made.created = now;
        if (options.expires) {
            made.expires = now + *options.expires;
        }
        made.salt = newGrantSalt();
        made.hash = grantTokenHash(made.salt, token);
        grants.push_back(made);
        return true;
    });
    std::cout << "view grant " << made.id << (made.label.empty() ? "" : " (" + made.label + ")")
              << ": " << layoutsText(made) << ", expires " << endText(made, now) << "\n";
    const auto servers = runningServersOfThisUser();
    for (const auto& server : servers) {
        std::cout << "view: " << linkWithToken(server, token) << "\n";
    }
    if (servers.empty()) {
        std::cout << "token: " << token << "\n"
                  << "No dashboard server is running: put the token in place of the one in a "
                     "dashboard link (token=...), or run orlix share create again once one "
                     "serves.\n";
    }
    std::cout << "Revoke it with: orlix share revoke " << made.id << std::endl;
    return 0;
}

int list(const Environment& environment) {
    const auto grants = grantFile(environment).read();
    if (grants.empty()) {
        std::cout << "No view grants." << std::endl;
        return 0;
    }
    const GrantTime now = GrantStore::systemNow();
    for (const auto& grant : grants) {
        std::cout << grant.id << "  " << (grant.label.empty() ? "(no label)" : grant.label)
                  << "\n  layouts:   " << layoutsText(grant)
                  << "\n  created:   " << timeText(grant.created)
                  << "\n  expires:   " << endText(grant, now)
                  << "\n  last used: " << (grant.lastUsed ? timeText(*grant.lastUsed) : "never")
                  << "\n";
    }
    std::cout.flush();
    return 0;
}

int revoke(const ShareOptions& options, const Environment& environment) {
    std::optional<Grant> revoked;
    bool already = false;
    grantFile(environment).change([&](std::vector<Grant>& grants) {
        for (auto& grant : grants) {
            if (grant.id == options.id) {
                already = grant.revoked.has_value();
                grant.revoked = grant.revoked.value_or(GrantStore::systemNow());
                revoked = grant;
                return !already;
            }
        }
        return false;
    });
    if (!revoked) {
        throw std::runtime_error("there is no view grant " + options.id +
                                 " (orlix share list shows them)");
    }
    std::cout << "view grant " << revoked->id << " "
              << (already ? "was revoked already" : "revoked: its pages close within 2 s")
              << std::endl;
    return 0;
}

int rotateFull(const ShareOptions& options, const Environment& environment) {
    GivenSettings given;
    if (options.tokenFile) {
        given["token-file"] = {*options.tokenFile};
    }
    std::optional<ConfigFile> config;
    if (const auto path = configFileToRead(options.config, environment)) {
        config = ConfigFile::load(*path);
    }
    const ServeOptions serve = resolveServeOptions(given, environment, config ? &*config : nullptr);
    if (serve.token) {
        throw std::runtime_error("the full token comes from " + serve.tokenSource +
                                 " as text, which this command cannot rewrite: set a new one "
                                 "there and restart the server, or keep it in a --token-file");
    }
    if (!serve.tokenFile) {
        throw std::runtime_error(
            "the full token is kept in no file: serve makes a new one at each start. Restart "
            "it for a new token, or give serve and this command a --token-file");
    }
    rotateTokenFile(*serve.tokenFile);
    std::cout << "The full token in " << *serve.tokenFile
              << " is replaced: links with the old one no longer open the dashboard. orlix list "
                 "prints the new links."
              << std::endl;
    return 0;
}

}  // namespace

int share(const std::vector<std::string>& arguments, const Environment& environment) {
    const ShareLine line = parseShareCommandLine(arguments);
    if (line.text) {
        std::cout << *line.text;
        return 0;
    }
    switch (line.options.action) {
        case ShareOptions::Action::Create:
            return create(line.options, environment);
        case ShareOptions::Action::List:
            return list(environment);
        case ShareOptions::Action::Revoke:
            return revoke(line.options, environment);
        case ShareOptions::Action::RotateFull:
            return rotateFull(line.options, environment);
    }
    return 1;
}

}  // namespace orlix::program

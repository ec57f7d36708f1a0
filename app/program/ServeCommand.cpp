#include <lauxlib.h>
#include <lua.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <boost/asio/ip/address.hpp>

#include "AccessToken.hpp"
#include "CommandLine.hpp"
#include "Commands.hpp"
#include "DashboardOpener.hpp"
#include "DescriptorLimit.hpp"
#include "HostProcess.hpp"
#include "Installation.hpp"
#include "ModuleLoader.hpp"
#include "OperationsStop.hpp"
#include "ScriptHost.hpp"
#include "ServeSettings.hpp"
#include "ServedGrants.hpp"
#include "SettingSources.hpp"
#include "StatusLines.hpp"
#include "StopSignals.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "alm/utils/LogOutputs.hpp"
#include "bridge/BayeuxServer.hpp"
#include "bridge/RandomText.hpp"
#include "fl/i18n/Unicode.hpp"
#include "orlix/host/MainThread.hpp"

namespace orlix::program {

namespace {

int dashboardOpened(lua_State* L) {
    // Upvalue 1 is the opener that publishSettings bound to this function, so a script passes only
    // the text. An argument that is no string or number raises a Lua error before the opener is
    // called.
    auto* opener = static_cast<DashboardOpener*>(lua_touserdata(L, lua_upvalueindex(1)));
    opener->open(luaL_checkstring(L, 1));
    return 0;
}

// The global `serve` that the startup script reads (port, project, dashboardOpened), and the
// global `session`.
void publishSettings(lua_State* L, std::uint16_t port, const std::string& projectPath,
                     DashboardOpener& opener, const std::string& session) {
    lua_newtable(L);
    // Each value is pushed on top of the table and lua_setfield takes it off again, so the table
    // is at -2 every time and on top once more for lua_setglobal.
    lua_pushinteger(L, port);
    lua_setfield(L, -2, "port");
    lua_pushlstring(L, projectPath.data(), projectPath.size());
    lua_setfield(L, -2, "project");
    // Light userdata is a bare pointer that Lua neither owns nor frees, so the opener has to
    // outlive the Lua state.
    lua_pushlightuserdata(L, &opener);
    lua_pushcclosure(L, dashboardOpened, 1);
    lua_setfield(L, -2, "dashboardOpened");
    lua_setglobal(L, "serve");
    lua_pushlstring(L, session.data(), session.size());
    lua_setglobal(L, "session");
}

// The settings' part of the bridge's options (their table says which), and what only this
// start knows.
orlix::bridge::BayeuxServerOptions serverOptions(const ServeOptions& options,
                                                 const Installation& installation,
                                                 std::string token) {
    auto server = bridgeOptionsOf(options);
    server.token = std::move(token);
    // A page that sees another instance id after a reconnect knows its host restarted.
    server.instanceId = bridge::randomHex(16);
    server.version = versionText();
    if (std::filesystem::is_directory(installation.frontEnd())) {
        server.staticRoot = installation.frontEnd();
    }
    return server;
}

bool isLoopback(const std::string& address) {
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(address, error);
    // Text that is no address counts as not loopback, so a doubtful case leads to the warning
    // rather than to silence.
    if (error) {
        return false;
    }
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6())
            .is_loopback();
    }
    return parsed.is_loopback();
}

// Off loopback, whoever can watch the network between browser and server reads the token in
// the link and in every handshake, and with it may use the dashboard.
void warnWhenTheTokenCrossesTheNetworkInTheClear(const std::string& address,
                                                 const StatusLines& status) {
    if (isLoopback(address)) {
        return;
    }
    status.warning("serving on " + address +
                   " without TLS: the access token and everything the dashboard shows cross the "
                   "network in the clear, and anyone who can watch it can take the token and use "
                   "the dashboard. Serve over TLS (--certfile FILE --keyfile FILE), or keep the "
                   "default address and reach it through an SSH tunnel (docs/remote.md).");
}

// Starts the server; a busy port ends the start with what to do about it.
std::uint16_t startServer(orlix::bridge::BayeuxServer& server, const ServeOptions& options) {
    try {
        return server.start();
    } catch (const std::system_error& error) {
        // Other system errors go on unchanged, with their code. Only the busy port gets the longer
        // text, which mentions the other ports if retries were allowed.
        if (error.code() != std::errc::address_in_use) {
            throw;
        }
        const std::string tried =
            options.portRetries > 0 ? ", as were the ports tried before it" : "";
        throw std::runtime_error(
            std::string(error.what()) + tried +
            ". Another program listens there: `orlix list` shows the dashboard servers you are "
            "running. Choose another --port, or let serve try the next ports with "
            "--port-retries N.");
    }
}

// How often the grants file is looked at: a revoke or an expiry ends its pages within a second.
constexpr auto kGrantsWatchInterval = std::chrono::milliseconds(250);

// The view grants of this user, when the grants file has a place. A file that cannot be used
// opens no view page until it is mended (the store rereads it when it changes).
std::shared_ptr<ServedGrants> servedGrants(const StatusLines& status) {
    const auto path = GrantFile::defaultPath(processEnvironment());
    if (!path) {
        return nullptr;
    }
    auto grants = std::make_shared<ServedGrants>(GrantFile(*path));
    if (const auto problem = grants->store().problem()) {
        status.warning("view links open no page until the grants file is mended: " + *problem);
    }
    return grants;
}

void reportCallbackError(orlix::lua::ScriptHost& scripts, const StatusLines& status) {
    if (auto error = scripts.takeCallbackError()) {
        status.error("in a script callback: " + *error);
    }
}

}  // namespace

int serve(const ServeOptions& options) {
    // Before any thread starts, so that every thread inherits the blocked signals.
    StopSignals signals;
    // Every page and connection is a descriptor: take all the system lets this process have.
    raiseDescriptorLimit();
    const Installation installation = Installation::locate(options.root);
    const std::string token = chooseAccessToken(options);

    HostProcess host(options.logFormat == LogFormat::Json ? alm::utils::LineFormat::Json
                                                          : alm::utils::LineFormat::Text);
    const StatusLines status(std::cerr, options.logFormat);
    loadModule(installation.module());

    const auto folder =
        options.project ? std::filesystem::path(*options.project) : installation.demoProject();
    const std::string projectPath = fl::i18n::ustring_to_utf8(
        alm::GlobalProjectFactory::get()
            ->openProject(fl::filesystem::basic_path(fl::i18n::utf8_to_ustring(folder.string())))
            .native());

    const auto grants = servedGrants(status);
    orlix::bridge::BayeuxServer server(serverOptions(options, installation, token), grants);
    if (!options.certificateFile) {
        warnWhenTheTokenCrossesTheNetworkInTheClear(options.address, status);
    }
    const std::uint16_t port = startServer(server, options);
    // The watch tells the server of changes: it ends before the server goes, however serve ends.
    const auto endWatch = [](ServedGrants* watched) { watched->stopWatching(); };
    std::unique_ptr<ServedGrants, decltype(endWatch)> watching(nullptr, endWatch);
    if (grants) {
        grants->startWatching(kGrantsWatchInterval, [&server] { server.grantsChanged(); });
        watching.reset(grants.get());
    }
    status.info("serving the project " + projectPath);

    int exitCode = 0;
    {
        DashboardOpener opener(server,
                               {options.address, port, token, projectPath, options.openBrowser,
                                options.certificateFile.has_value(), options.basePath},
                               std::cout, status);
        orlix::lua::ScriptHost scripts;
        scripts.setStopRequested([&signals] { return signals.requested(); });
        publishSettings(scripts.state(), port, projectPath, opener, bridge::randomHex(8));
        try {
            scripts.runFile(installation.startupScript());
            if (options.script && !scripts.exitRequested()) {
                scripts.runFile(*options.script);
            }
        } catch (const orlix::lua::ScriptError& error) {
            if (!signals.requested()) {
                status.error(error.what());
                exitCode = 1;
            }
        }

        // Checked after every main-thread task, so that a script's os.exit (in a bus handler,
        // say) stops serving as soon as its task ends.
        const auto stopRequested = [&] {
            return signals.requested() || scripts.exitRequested().has_value();
        };
        auto& mainThread = orlix::host::MainThread::instance();
        while (exitCode == 0 && !stopRequested()) {
            mainThread.runUntil(stopRequested,
                                std::chrono::steady_clock::now() + std::chrono::seconds(1));
            reportCallbackError(scripts, status);
        }
        status.info("stopping");
        // A health check sees the stop from here on, while the operations end.
        server.markStopping();
        endOperationsForStop(mainThread, std::chrono::seconds(2));
        watching.reset();
        // What is queued for the pages goes out, then each socket closes with "going away".
        server.stop();
        host.notifyExit();
        reportCallbackError(scripts, status);
        exitCode = scripts.exitRequested().value_or(exitCode);
    }
    return exitCode;
}

}  // namespace orlix::program

#include <lauxlib.h>
#include <lua.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "AccessToken.hpp"
#include "Commands.hpp"
#include "DashboardOpener.hpp"
#include "HostProcess.hpp"
#include "Installation.hpp"
#include "ModuleLoader.hpp"
#include "OperationsStop.hpp"
#include "RandomText.hpp"
#include "ScriptHost.hpp"
#include "StopSignals.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "bridge/BayeuxServer.hpp"
#include "fl/i18n/Unicode.hpp"
#include "orlix/host/MainThread.hpp"

namespace orlix::program {

namespace {

int dashboardOpened(lua_State* L) {
    auto* opener = static_cast<DashboardOpener*>(lua_touserdata(L, lua_upvalueindex(1)));
    opener->open(luaL_checkstring(L, 1));
    return 0;
}

// The global `serve` that the startup script reads (port, project, dashboardOpened), and the
// global `session`.
void publishSettings(lua_State* L, std::uint16_t port, const std::string& projectPath,
                     DashboardOpener& opener, const std::string& session) {
    lua_newtable(L);
    lua_pushinteger(L, port);
    lua_setfield(L, -2, "port");
    lua_pushlstring(L, projectPath.data(), projectPath.size());
    lua_setfield(L, -2, "project");
    lua_pushlightuserdata(L, &opener);
    lua_pushcclosure(L, dashboardOpened, 1);
    lua_setfield(L, -2, "dashboardOpened");
    lua_setglobal(L, "serve");
    lua_pushlstring(L, session.data(), session.size());
    lua_setglobal(L, "session");
}

void applyLimits(const PageLimits& limits, orlix::bridge::BayeuxServerOptions& server) {
    server.maxPages = limits.pages.value_or(server.maxPages);
    server.maxSubscriptionsPerPage =
        limits.subscriptionsPerPage.value_or(server.maxSubscriptionsPerPage);
    server.maxRequestsInFlight = limits.requestsInFlight.value_or(server.maxRequestsInFlight);
    server.maxOperationsInFlight = limits.operationsInFlight.value_or(server.maxOperationsInFlight);
    server.maxMessagesPerFrame = limits.messagesPerFrame.value_or(server.maxMessagesPerFrame);
    server.maxNesting = limits.nesting.value_or(server.maxNesting);
}

orlix::bridge::BayeuxServerOptions serverOptions(const ServeOptions& options,
                                                 const Installation& installation,
                                                 std::string token) {
    orlix::bridge::BayeuxServerOptions server;
    server.token = std::move(token);
    server.port = options.port;
    // A page that sees another instance id after a reconnect knows its host restarted.
    server.instanceId = randomHex(16);
    if (std::filesystem::is_directory(installation.frontEnd())) {
        server.staticRoot = installation.frontEnd();
    }
    applyLimits(options.limits, server);
    return server;
}

void reportCallbackError(orlix::lua::ScriptHost& scripts) {
    if (auto error = scripts.takeCallbackError()) {
        std::cerr << "orlix: in a script callback: " << *error << std::endl;
    }
}

}  // namespace

int serve(const ServeOptions& options) {
    // Before any thread starts, so that every thread inherits the blocked signals.
    StopSignals signals;
    const Installation installation = Installation::locate(options.root);
    const std::string token = chooseAccessToken(options);

    HostProcess host;
    loadModule(installation.module());

    const auto folder =
        options.project ? std::filesystem::path(*options.project) : installation.demoProject();
    const std::string projectPath = fl::i18n::ustring_to_utf8(
        alm::GlobalProjectFactory::get()
            ->openProject(fl::filesystem::basic_path(fl::i18n::utf8_to_ustring(folder.string())))
            .native());

    orlix::bridge::BayeuxServer server(serverOptions(options, installation, token));
    const std::uint16_t port = server.start();
    std::cerr << "orlix: serving the project " << projectPath << std::endl;

    int exitCode = 0;
    {
        DashboardOpener opener(server, {port, token, projectPath, options.openBrowser}, std::cout,
                               std::cerr);
        orlix::lua::ScriptHost scripts;
        scripts.setStopRequested([&signals] { return signals.requested(); });
        publishSettings(scripts.state(), port, projectPath, opener, randomHex(8));
        try {
            scripts.runFile(installation.startupScript());
            if (options.script && !scripts.exitRequested()) {
                scripts.runFile(*options.script);
            }
        } catch (const orlix::lua::ScriptError& error) {
            if (!signals.requested()) {
                std::cerr << "orlix: " << error.what() << std::endl;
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
            reportCallbackError(scripts);
        }
        std::cerr << "orlix: stopping" << std::endl;
        endOperationsForStop(mainThread, std::chrono::seconds(2));
        // What is queued for the pages goes out, then each socket closes with "going away".
        server.stop();
        host.notifyExit();
        reportCallbackError(scripts);
        exitCode = scripts.exitRequested().value_or(exitCode);
    }
    return exitCode;
}

}  // namespace orlix::program

#include <lauxlib.h>
#include <lua.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "Browser.hpp"
#include "Commands.hpp"
#include "FrontEndServer.hpp"
#include "HostProcess.hpp"
#include "Installation.hpp"
#include "ModuleLoader.hpp"
#include "RandomText.hpp"
#include "ScriptHost.hpp"
#include "StopSignals.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "fl/i18n/Unicode.hpp"
#include "orlix/host/MainThread.hpp"

namespace orlix::program {

namespace {

std::string accessToken(const ServeOptions& options) {
    if (options.token) {
        return *options.token;
    }
    if (const char* fromEnvironment = std::getenv("ORLIX_TOKEN");
        fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return fromEnvironment;
    }
    return randomHex(16);  // 128 bits
}

int launchBrowser(lua_State* L) {
    lua_pushboolean(L, openBrowser(luaL_checkstring(L, 1)));
    return 1;
}

void setString(lua_State* L, const char* key, const std::string& value) {
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, key);
}

// The global `serve` that the startup script reads, and the global `session`.
void publishSettings(lua_State* L, std::uint16_t port, const std::string& token,
                     const std::string& projectPath, bool browser, const std::string& session) {
    lua_newtable(L);
    lua_pushinteger(L, port);
    lua_setfield(L, -2, "port");
    setString(L, "token", token);
    setString(L, "project", projectPath);
    lua_pushboolean(L, browser);
    lua_setfield(L, -2, "openBrowser");
    lua_pushcfunction(L, launchBrowser);
    lua_setfield(L, -2, "launchBrowser");
    lua_setglobal(L, "serve");
    lua_pushlstring(L, session.data(), session.size());
    lua_setglobal(L, "session");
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
    const std::string token = accessToken(options);

    HostProcess host;
    loadModule(installation.module());

    const auto folder =
        options.project ? std::filesystem::path(*options.project) : installation.demoProject();
    const std::string projectPath = fl::i18n::ustring_to_utf8(
        alm::GlobalProjectFactory::get()
            ->openProject(fl::filesystem::basic_path(fl::i18n::utf8_to_ustring(folder.string())))
            .native());

    FrontEndServerOptions serverOptions;
    serverOptions.port = options.port;
    serverOptions.token = token;
    if (std::filesystem::is_directory(installation.frontEnd())) {
        serverOptions.frontEnd = installation.frontEnd();
    }
    const auto server = makeFrontEndServer(std::move(serverOptions));
    const std::uint16_t port = server->start();
    std::cerr << "orlix: serving on 127.0.0.1:" << port << " (project " << projectPath << ")"
              << std::endl;

    int exitCode = 0;
    {
        orlix::lua::ScriptHost scripts;
        scripts.setStopRequested([&signals] { return signals.requested(); });
        publishSettings(scripts.state(), port, token, projectPath, options.openBrowser,
                        randomHex(8));
        try {
            scripts.runFile(installation.startupScript());
            if (options.script) {
                scripts.runFile(*options.script);
            }
        } catch (const orlix::lua::ScriptError& error) {
            if (!signals.requested()) {
                std::cerr << "orlix: " << error.what() << std::endl;
                exitCode = 1;
            }
        }

        auto& mainThread = orlix::host::MainThread::instance();
        while (exitCode == 0 && !signals.requested()) {
            mainThread.runUntil([&] { return signals.requested(); },
                                std::chrono::steady_clock::now() + std::chrono::seconds(1));
            reportCallbackError(scripts);
        }
        std::cerr << "orlix: stopping" << std::endl;
        host.notifyExit();
        reportCallbackError(scripts);
    }
    server->stop();
    return exitCode;
}

}  // namespace orlix::program

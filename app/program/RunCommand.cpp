/*
 * Runs one Lua script without a server and turns its outcome into the process's exit code. The
 * module is loaded before the script host exists, and the script host is destroyed before `host`.
 */
#include <iostream>

#include "Commands.hpp"
#include "HostProcess.hpp"
#include "Installation.hpp"
#include "ModuleLoader.hpp"
#include "ScriptHost.hpp"

namespace orlix::program {

int run(const RunOptions& options) {
    const Installation installation = Installation::locate(options.root);
    HostProcess host;
    loadModule(installation.module());
    int exitCode = 0;
    {
        orlix::lua::ScriptHost scripts;
        try {
            scripts.runFile(options.script, options.arguments);
        } catch (const orlix::lua::ScriptError& error) {
            std::cerr << "orlix: " << error.what() << std::endl;
            exitCode = 1;
        }
        // The host's exit, while the script's host functions are still there to be called.
        host.notifyExit();
        if (auto error = scripts.takeCallbackError()) {
            std::cerr << "orlix: in a callback at exit: " << *error << std::endl;
            exitCode = 1;
        }
        // A code the script asked for wins over the 1 set by an error above, even when that code
        // is 0.
        exitCode = scripts.exitRequested().value_or(exitCode);
    }
    return exitCode;
}

}  // namespace orlix::program

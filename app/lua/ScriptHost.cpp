/*
 * Builds a Lua state with the host's libraries, runs script files in it and takes it all down
 * again. runFile loads the chunk and its arguments onto the stack, and run calls it and sorts the
 * outcome into success, requested exit or ScriptError. The context is shared with the libraries,
 * which leave exit codes and callback errors there for run to find.
 */
#include "ScriptHost.hpp"

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "ClassBridge.hpp"
#include "ConnectorLibrary.hpp"
#include "HostLibrary.hpp"
#include "HostObjects.hpp"
#include "LayoutFileBinding.hpp"
#include "LogLibrary.hpp"
#include "LuaSupport.hpp"
#include "ProjectLibrary.hpp"
#include "ScriptContext.hpp"
#include "ScriptExit.hpp"

namespace orlix::lua {

ScriptHost::ScriptHost() : context_(std::make_shared<ScriptContext>()) {
    state_ = luaL_newstate();
    if (state_ == nullptr) {
        throw std::bad_alloc();
    }
    context_->state = state_;
    // Attached before the libraries open, because ScriptContext::of throws on a state without a
    // context.
    ScriptContext::attach(state_, &context_);
    luaL_openlibs(state_);
    // Must follow luaL_openlibs, which creates the `os` table this changes.
    openScriptExit(state_);
    openHostObjects(state_);
    openClassBridge(state_);
    openHostLibrary(state_);
    openConnectorLibrary(state_);
    openProjectLibrary(state_);
    openLogLibrary(state_);
    layoutFiles_ = std::make_unique<LayoutFileBinding>();
}

ScriptHost::~ScriptHost() {
    closeScriptSubscriptions(state_);
    undefineScriptHostFunctions(state_);
    stopLogCapture(state_);
    // Cleared before lua_close, so that a callback arriving while Lua collects its objects finds
    // null. The context itself lives on until the members are destroyed, after this body.
    context_->state = nullptr;
    lua_close(state_);
}

void ScriptHost::setStopRequested(std::function<bool()> stop) {
    context_->stopRequested = std::move(stop);
}

void ScriptHost::runFile(const std::filesystem::path& file, const std::vector<std::string>& args) {
    lua_State* L = state_;
    // Sized for the arguments in the array part and one extra entry for index 0.
    lua_createtable(L, static_cast<int>(args.size()), 1);
    const std::string name = file.string();
    lua_pushlstring(L, name.data(), name.size());
    lua_rawseti(L, -2, 0);
    for (std::size_t i = 0; i < args.size(); ++i) {
        lua_pushlstring(L, args[i].data(), args[i].size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setglobal(L, "arg");

    const int status = luaL_loadfile(L, name.c_str());
    if (status == LUA_OK) {
        // Makes room for the arguments and a few slots more, as a long list could outgrow Lua's
        // default stack space.
        luaL_checkstack(L, static_cast<int>(args.size()) + 4, "too many script arguments");
        for (const auto& argument : args) {
            lua_pushlstring(L, argument.data(), argument.size());
        }
    }
    // After a failed load the stack holds the error message instead of a function, so no arguments
    // were pushed.
    run(status, status == LUA_OK ? static_cast<int>(args.size()) : 0);
}

void ScriptHost::run(int loadStatus, int argumentCount) {
    lua_State* L = state_;
    if (loadStatus != LUA_OK) {
        std::string message(toStringView(L, -1));
        lua_pop(L, 1);
        throw ScriptError(message);
    }
    const auto error = protectedCall(L, argumentCount);
    if (context_->exitCode) {
        // The script ended as it asked: the error that unwound it is not one of its own.
        context_->callbackError.reset();
        return;
    }
    if (error) {
        context_->callbackError.reset();
        throw ScriptError(*error);
    }
    // The script itself succeeded, but a callback failed and no pump has raised its error.
    if (auto error = takeCallbackError()) {
        throw ScriptError("in a callback: " + *error);
    }
}

std::optional<int> ScriptHost::exitRequested() const {
    return context_->exitCode;
}

std::optional<std::string> ScriptHost::takeCallbackError() {
    auto error = std::move(context_->callbackError);
    // A moved-from optional still counts as holding a value, so without this the error would be
    // reported again, as an empty text.
    context_->callbackError.reset();
    return error;
}

}  // namespace orlix::lua

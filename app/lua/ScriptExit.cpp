/*
 * Replaces os.exit by a function that notes the exit code in the script context and then raises a
 * Lua error to unwind the script.
 */
#include "ScriptExit.hpp"

#include <lauxlib.h>

#include <cstdlib>

#include "ScriptContext.hpp"

namespace orlix::lua {

namespace {

// Raises; the int only lets a Lua function return it.
int raiseExit(lua_State* L, int code) {
    return luaL_error(L, "the host is exiting (os.exit(%d))", code);
}

int exitHost(lua_State* L) {
    // Booleans are tested first, since luaL_optinteger would raise an error for them.
    const int code = lua_isboolean(L, 1) ? (lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE)
                                         : static_cast<int>(luaL_optinteger(L, 1, EXIT_SUCCESS));
    ScriptContext& context = ScriptContext::of(L);
    // After os.exit(3), a later os.exit(0) leaves 3 in place, and its error names 3 too.
    if (!context.exitCode) {
        context.exitCode = code;
    }
    return raiseExit(L, *context.exitCode);
}

}  // namespace

void openScriptExit(lua_State* L) {
    lua_getglobal(L, "os");
    lua_pushcfunction(L, exitHost);
    lua_setfield(L, -2, "exit");
    lua_pop(L, 1);
}

void raiseIfExiting(lua_State* L) {
    if (const auto code = ScriptContext::of(L).exitCode) {
        raiseExit(L, *code);
    }
}

}  // namespace orlix::lua

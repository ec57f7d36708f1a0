#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <lauxlib.h>
#include <lua.h>

// Helpers shared by the script libraries.
//
// The Lua library is the C++ build of Lua 5.4, so a Lua error is a C++ exception of Lua's own
// type (not derived from std::exception): it unwinds C++ frames properly, and the catch clauses
// below let it pass untouched. Host and standard exceptions that reach a Lua function become
// Lua errors through guarded().
namespace orlix::lua {

// The text a Lua error gets for a host or standard exception: "identifier: message" for a host
// error with a message identifier, otherwise the exception's message.
std::string describeException(const std::exception& error);

// Runs `body` (which returns the number of Lua results); a host or standard exception it throws
// is raised as a Lua error carrying describeException's text.
template <class Body>
int guarded(lua_State* L, Body&& body) {
    std::string message;
    try {
        return body();
    } catch (const std::exception& error) {
        message = describeException(error);
    }
    lua_pushlstring(L, message.data(), message.size());
    return lua_error(L);
}

// Message handler for lua_pcall: the error's text with a traceback.
int addTraceback(lua_State* L);

// Calls the function below `nargs` arguments on the stack in protected mode, with a traceback.
// On success it leaves `nresults` results and returns nothing; on failure it leaves nothing
// of the call on the stack and returns the error text.
std::optional<std::string> protectedCall(lua_State* L, int nargs, int nresults = 0);

std::string_view toStringView(lua_State* L, int index);

}  // namespace orlix::lua

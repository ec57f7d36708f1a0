/*
 * Carries failures across the border between C++ and Lua as plain text: C++ exceptions are worded
 * for Lua, and a failed Lua call comes back to C++ as a string with its stack trace.
 */
#include "LuaSupport.hpp"

#include "fl/i18n/Unicode.hpp"
#include "foundation/core/except/IException.hpp"

namespace orlix::lua {

std::string describeException(const std::exception& error) {
    if (const auto* user = dynamic_cast<const foundation::core::except::IUserException*>(&error)) {
        const std::string id = user->GetID();
        const std::string text = fl::i18n::ustring_to_utf8(user->GetUnicodeMessageTxt());
        return id.empty() ? text : id + ": " + text;
    }
    return error.what();
}

int addTraceback(lua_State* L) {
    const char* message = lua_tostring(L, 1);
    if (message == nullptr) {
        message = luaL_tolstring(L, 1, nullptr);
    }
    // Level 1 starts the trace at the code that failed, leaving out this handler.
    luaL_traceback(L, L, message, 1);
    return 1;
}

std::optional<std::string> protectedCall(lua_State* L, int nargs, int nresults) {
    // With 3 values on the stack and nargs 1, the function is at 2; the handler takes that place
    // and moves it to 3.
    const int functionIndex = lua_gettop(L) - nargs;
    lua_pushcfunction(L, addTraceback);
    lua_insert(L, functionIndex);
    if (lua_pcall(L, nargs, nresults, functionIndex) != LUA_OK) {
        // Copied before the stack is cut, because the view points into a string that Lua may then
        // collect.
        std::string message(toStringView(L, -1));
        lua_settop(L, functionIndex - 1);
        return message;
    }
    lua_remove(L, functionIndex);
    return std::nullopt;
}

std::string_view toStringView(lua_State* L, int index) {
    std::size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    return text == nullptr ? std::string_view() : std::string_view(text, size);
}

}  // namespace orlix::lua

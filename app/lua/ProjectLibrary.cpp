/*
 * Gives scripts the global table `project`, whose functions pass UTF-8 paths to the project
 * factory and push its answers as Lua values. Factory calls run inside guarded(), so a C++
 * exception from one reaches the script as a Lua error.
 */
#include "ProjectLibrary.hpp"

#include <string>

#include "LuaSupport.hpp"
#include "alm/GlobalProjectFactory.hpp"
#include "fl/i18n/Unicode.hpp"

namespace orlix::lua {

namespace {

fl::filesystem::basic_path pathArgument(lua_State* L, int index) {
    // Raises a Lua error for an argument that is neither string nor number, so the conversion
    // below has text to work on.
    luaL_checkstring(L, index);
    return fl::filesystem::basic_path(fl::i18n::utf8_to_ustring(toStringView(L, index)));
}

void pushPath(lua_State* L, const fl::filesystem::basic_path& path) {
    const std::string text = fl::i18n::ustring_to_utf8(path.native());
    lua_pushlstring(L, text.data(), text.size());
}

int open(lua_State* L) {
    const auto path = pathArgument(L, 1);
    return guarded(L, [&] {
        pushPath(L, alm::GlobalProjectFactory::get()->openProject(path));
        return 1;
    });
}

int close(lua_State* L) {
    const auto path = pathArgument(L, 1);
    return guarded(L, [&] {
        lua_pushboolean(L, alm::GlobalProjectFactory::get()->closeProject(path));
        return 1;
    });
}

int list(lua_State* L) {
    return guarded(L, [&] {
        const auto projects = alm::GlobalProjectFactory::get()->getOpenProjects();
        lua_createtable(L, static_cast<int>(projects.size()), 0);
        for (std::size_t i = 0; i < projects.size(); ++i) {
            pushPath(L, projects[i]);
            // Lua sequences start at 1, so projects[0] goes to index 1. The call pops the path,
            // leaving the table on top for the next round.
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        return 1;
    });
}

}  // namespace

void openProjectLibrary(lua_State* L) {
    const luaL_Reg functions[] = {
        {"open", open}, {"close", close}, {"list", list}, {nullptr, nullptr}};
    luaL_newlib(L, functions);
    lua_setglobal(L, "project");
}

}  // namespace orlix::lua

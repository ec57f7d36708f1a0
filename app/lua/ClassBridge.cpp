/*
 * Lets Lua scripts reach host packages and classes through metamethods. A missing global that
 * names a package becomes a package table, indexing that gives further packages or classes, and a
 * class table constructs when called or hands out closures for its static methods. The tables
 * carry nothing but their full name, which each step reads back to ask the invocation API.
 * Packages and classes are stored in the table they were found through, so their lookup runs once
 * per name.
 */
#include "ClassBridge.hpp"

#include <algorithm>
#include <string>

#include "HostObjects.hpp"
#include "HostValues.hpp"
#include "LuaSupport.hpp"
#include "ocos/Errors.hpp"
#include "ocos/invoke/Invoke.hpp"

namespace orlix::lua {

namespace inv = ocos::invoke;

namespace {

// Registry keys of the two metatables: openClassBridge must have registered them before
// pushNamedTable attaches them.
constexpr const char* packageType = "orlix.Package";
constexpr const char* classType = "orlix.Class";
// Field of a package or class table holding its full name.
constexpr const char* nameField = "__fullname";

// There is no direct query, so listing the classes serves as the probe: a ClassSystemException
// counts as "no such package", and other exceptions pass on to the caller.
bool packageExists(const std::string& fullName) {
    try {
        inv::listClasses(fullName);
        return true;
    } catch (const ocos::ClassSystemException&) {
        return false;
    }
}

void pushNamedTable(lua_State* L, const std::string& fullName, const char* type) {
    lua_newtable(L);
    lua_pushlstring(L, fullName.data(), fullName.size());
    lua_setfield(L, -2, nameField);
    luaL_setmetatable(L, type);
}

// The name is copied before the pop, so the result does not depend on Lua's stack.
std::string fullNameOf(lua_State* L, int index) {
    lua_getfield(L, index, nameField);
    std::string name(toStringView(L, -1));
    lua_pop(L, 1);
    return name;
}

// Runs only for keys the table does not hold yet. For `dashboard.internal` the full name is
// "dashboard.internal"; it is sought among the classes of "dashboard" first, so a class wins over
// a package of the same name.
int packageIndex(lua_State* L) {
    const std::string key(luaL_checkstring(L, 2));
    const std::string package = fullNameOf(L, 1);
    return guarded(L, [&] {
        const std::string full = package + "." + key;
        const auto classes = inv::listClasses(package);
        if (std::find(classes.begin(), classes.end(), full) != classes.end()) {
            pushNamedTable(L, full, classType);
        } else if (packageExists(full)) {
            pushNamedTable(L, full, packageType);
        } else {
            throw std::invalid_argument("host package " + package + " has no class or package '" +
                                        key + "'");
        }
        // Cached: classes are never unregistered.
        lua_pushvalue(L, 2);
        lua_pushvalue(L, -2);
        // The raw write bypasses metamethods and pops the key and the copy, leaving the new table
        // on top as the result.
        lua_rawset(L, 1);
        return 1;
    });
}

int construct(lua_State* L) {
    const std::string className = fullNameOf(L, 1);
    return guarded(L, [&] {
        InputList inputs;
        // Lua passes the called class table as argument 1, so the inputs start at 2: `C(a, b)` has
        // top 3 and takes 2 to 3, while `C()` has top 1 and takes none.
        inputs.addRange(L, 2, lua_gettop(L));
        return pushOutputs(L, inv::construct(className, inputs.inputs()));
    });
}

// A static method: upvalue 1 the class's full name, upvalue 2 the method's name.
int callStatic(lua_State* L) {
    const std::string className(toStringView(L, lua_upvalueindex(1)));
    const std::string name(toStringView(L, lua_upvalueindex(2)));
    return guarded(L, [&] {
        InputList inputs;
        // Called with a dot, a static method gets no receiver, so inputs start at 1; a colon call
        // would pass the class table as the first input.
        inputs.addRange(L, 1, lua_gettop(L));
        return pushOutputs(L, inv::callStatic(className, name, inputs.inputs()));
    });
}

// Only static methods are found, by name alone; another kind of member raises the same error as an
// unknown name. The closure is not cached, so each access searches the members again.
int classIndex(lua_State* L) {
    const std::string key(luaL_checkstring(L, 2));
    const std::string className = fullNameOf(L, 1);
    return guarded(L, [&] {
        const auto members = inv::listMembers(className);
        const bool found = std::any_of(members.begin(), members.end(), [&](const auto& member) {
            return member.kind == ocos::MemberKind::StaticMethod && member.name == key;
        });
        if (!found) {
            ocos::throwClassSystemError(ocos::errors::UnknownMember, {className, key});
        }
        lua_pushlstring(L, className.data(), className.size());
        lua_pushvalue(L, 2);
        lua_pushcclosure(L, callStatic, 2);
        return 1;
    });
}

int nameToString(lua_State* L) {
    lua_getfield(L, 1, nameField);
    return 1;
}

// Globals that are not defined otherwise may name a host package.
int globalIndex(lua_State* L) {
    if (lua_type(L, 2) != LUA_TSTRING) {
        // No result reads as nil in Lua.
        return 0;
    }
    const std::string key(toStringView(L, 2));
    return guarded(L, [&] {
        if (!packageExists(key)) {
            // An undefined global stays nil, as in plain Lua, so scripts can still test for one.
            // The miss is not stored, so a package registered later is found.
            lua_pushnil(L);
            return 1;
        }
        pushNamedTable(L, key, packageType);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, -2);
        lua_rawset(L, 1);
        return 1;
    });
}

}  // namespace

void openClassBridge(lua_State* L) {
    luaL_newmetatable(L, packageType);
    lua_pushcfunction(L, packageIndex);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, nameToString);
    lua_setfield(L, -2, "__tostring");
    lua_pop(L, 1);

    luaL_newmetatable(L, classType);
    lua_pushcfunction(L, classIndex);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, construct);
    lua_setfield(L, -2, "__call");
    lua_pushcfunction(L, nameToString);
    lua_setfield(L, -2, "__tostring");
    lua_pop(L, 1);

    lua_pushglobaltable(L);
    // This metatable replaces any the globals table had; code that sets another one afterwards
    // ends the package lookup.
    lua_newtable(L);
    lua_pushcfunction(L, globalIndex);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
}

}  // namespace orlix::lua

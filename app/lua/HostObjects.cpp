#include "HostObjects.hpp"

#include <string>

#include "HostValues.hpp"
#include "LuaSupport.hpp"
#include "ocos/invoke/Invoke.hpp"
#include "orlix/host/MainThread.hpp"

namespace orlix::lua {

namespace inv = ocos::invoke;

namespace {

constexpr const char* objectType = "orlix.HostObject";
// Registry table: host object id -> its userdata, with weak values so that it never keeps an
// object alive.
constexpr const char* internTable = "orlix.HostObjects";

struct ObjectBox {
    // Owned, and kept when the object is released: the class system then finds its host object
    // gone and names the object's class in the error.
    oxArray* handle = nullptr;
};

ObjectBox* toBox(lua_State* L, int index) {
    return static_cast<ObjectBox*>(luaL_testudata(L, index, objectType));
}

ObjectBox& checkBox(lua_State* L, int index) {
    ObjectBox* box = toBox(L, index);
    if (box == nullptr) {
        luaL_typeerror(L, index, "host object");
    }
    return *box;
}

lua_Integer idOf(const oxArray* handle) {
    return static_cast<lua_Integer>(omGetArrayElement(handle, 0).id);
}

// Takes the released object of `box` out of the table of the objects Lua holds.
void forget(lua_State* L, const ObjectBox& box) {
    lua_getfield(L, LUA_REGISTRYINDEX, internTable);
    lua_pushnil(L);
    lua_rawseti(L, -2, idOf(box.handle));
    lua_pop(L, 1);
}

// A method of an object: upvalue 1 is the method's name; argument 1 must be the object.
int callMethod(lua_State* L) {
    const std::string name(toStringView(L, lua_upvalueindex(1)));
    if (toObject(L, 1) == nullptr) {
        return luaL_error(L, "method '%s' needs its object: call it as obj:%s(...)", name.c_str(),
                          name.c_str());
    }
    return guarded(L, [&] {
        InputList inputs;
        inputs.addRange(L, 1, lua_gettop(L));
        return pushOutputs(L, inv::callMethod(name, inputs.inputs()));
    });
}

// Whether `name` is a method (member function or function given the object) of the class.
bool isMethod(const std::string& className, std::string_view name) {
    for (const auto& member : inv::listMembers(className)) {
        if (member.kind == ocos::MemberKind::Method && member.name == name) {
            return true;
        }
    }
    return false;
}

int objectIndex(lua_State* L) {
    ObjectBox& box = checkBox(L, 1);
    const std::string name(luaL_checkstring(L, 2));
    return guarded(L, [&] {
        const auto className = inv::classOf(box.handle);
        if (className && isMethod(*className, name)) {
            lua_pushvalue(L, 2);
            lua_pushcclosure(L, callMethod, 1);
            return 1;
        }
        // A property, or the host's own error: an unknown member or an invalid object.
        pushHostValue(L, inv::getProperty(box.handle, name).get());
        return 1;
    });
}

int objectNewIndex(lua_State* L) {
    ObjectBox& box = checkBox(L, 1);
    const std::string name(luaL_checkstring(L, 2));
    return guarded(L, [&] {
        const ocos::ArrayPtr value = toHostValue(L, 3);
        inv::setProperty(box.handle, name, value.get());
        return 0;
    });
}

int objectEquals(lua_State* L) {
    const ObjectBox* a = toBox(L, 1);
    const ObjectBox* b = toBox(L, 2);
    lua_pushboolean(L, a != nullptr && b != nullptr && a->handle != nullptr &&
                           b->handle != nullptr && idOf(a->handle) == idOf(b->handle));
    return 1;
}

int objectToString(lua_State* L) {
    ObjectBox& box = checkBox(L, 1);
    const auto className = inv::classOf(box.handle);
    if (className) {
        lua_pushfstring(L, "%s (object %I)", className->c_str(), idOf(box.handle));
    } else {
        lua_pushliteral(L, "released host object");
    }
    return 1;
}

// Collected: release the host object unless host code did so already. Errors cannot be raised
// from a finaliser, and there is nothing left to tell.
int objectCollect(lua_State* L) {
    auto* box = toBox(L, 1);
    if (box == nullptr || box->handle == nullptr) {
        return 0;
    }
    if (orlix::host::isMainThread() && inv::classOf(box->handle)) {
        try {
            inv::release(box->handle);
        } catch (const std::exception&) {
        }
    }
    oxDestroyArray(box->handle);
    box->handle = nullptr;
    return 0;
}

}  // namespace

void openHostObjects(lua_State* L) {
    luaL_newmetatable(L, objectType);
    const luaL_Reg methods[] = {{"__index", objectIndex}, {"__newindex", objectNewIndex},
                                {"__eq", objectEquals},   {"__tostring", objectToString},
                                {"__gc", objectCollect},  {nullptr, nullptr}};
    luaL_setfuncs(L, methods, 0);
    lua_pushliteral(L, "host object");
    lua_setfield(L, -2, "__name");
    lua_pop(L, 1);

    lua_newtable(L);
    lua_newtable(L);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, internTable);
}

void pushObject(lua_State* L, ocos::ArrayPtr handle) {
    const lua_Integer id = idOf(handle.get());
    lua_getfield(L, LUA_REGISTRYINDEX, internTable);
    if (lua_rawgeti(L, -1, id) == LUA_TUSERDATA) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    auto* box = static_cast<ObjectBox*>(lua_newuserdatauv(L, sizeof(ObjectBox), 0));
    box->handle = nullptr;
    luaL_setmetatable(L, objectType);
    box->handle = handle.release();
    lua_pushvalue(L, -1);
    lua_rawseti(L, -3, id);
    lua_remove(L, -2);
}

const oxArray* toObject(lua_State* L, int index) {
    const ObjectBox* box = toBox(L, index);
    return box != nullptr ? box->handle : nullptr;
}

void releaseObject(lua_State* L, int index) {
    ObjectBox* box = toBox(L, index);
    if (box == nullptr) {
        throw std::invalid_argument(std::string("host.release needs a host object, not a ") +
                                    luaL_typename(L, index));
    }
    inv::release(box->handle);  // a second release is the class system's error
    forget(L, *box);
}

}  // namespace orlix::lua

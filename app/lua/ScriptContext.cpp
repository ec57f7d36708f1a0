/*
 * Ties a Lua state to its ScriptContext through one registry entry, which attach writes and the
 * lookups read. attach has to come first: a lookup without it throws.
 */
#include "ScriptContext.hpp"

#include <stdexcept>

namespace orlix::lua {

namespace {
// The registry holds a light pointer to the owner's shared_ptr under this key.
constexpr const char* contextKey = "orlix.context";

std::shared_ptr<ScriptContext>* holderOf(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, contextKey);
    auto* holder = static_cast<std::shared_ptr<ScriptContext>*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (holder == nullptr || !*holder) {
        throw std::logic_error("this Lua state has no script context");
    }
    return holder;
}
}  // namespace

ScriptContext& ScriptContext::of(lua_State* L) {
    return **holderOf(L);
}

std::weak_ptr<ScriptContext> ScriptContext::weakOf(lua_State* L) {
    return *holderOf(L);
}

void ScriptContext::attach(lua_State* L, std::shared_ptr<ScriptContext>* holder) {
    // The address of the shared_ptr is stored, not a copy, so the registry adds no owner and the
    // holder must stay where it is.
    lua_pushlightuserdata(L, holder);
    lua_setfield(L, LUA_REGISTRYINDEX, contextKey);
}

}  // namespace orlix::lua

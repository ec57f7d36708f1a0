#pragma once

#include <lua.h>

#include "ocos/oxArray.hpp"

// Host objects as Lua values: a userdata that owns the object's handle array.
//
// obj:method(...) calls a method (the overload chosen by argument count), obj.Prop reads and
// obj.Prop = v writes a property, all through the class system's invocation API. One userdata
// stands for one host object (handles coming back for an object that Lua already holds give the
// same userdata), so collecting it may release the host object safely; host.release releases
// it at once.
//
// Threads: main thread only, like the invocation API.
namespace orlix::lua {

void openHostObjects(lua_State* L);

// Pushes the object of `handle` (a 1x1 handle array), reusing the userdata Lua already holds
// for that host object.
void pushObject(lua_State* L, ocos::ArrayPtr handle);

// The handle array of the object at `index`, or null when the value is not a host object.
const oxArray* toObject(lua_State* L, int index);

// Releases the host object at `index` now. Raises (as a C++ host error) when the value is not
// an object or was released already.
void releaseObject(lua_State* L, int index);

}  // namespace orlix::lua

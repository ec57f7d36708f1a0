#pragma once

#include <lua.h>

// The host's class system as Lua sees it: packages by name.
//
// A global that is the name of a host package (`dashboard`) is a package table; indexing it
// gives its sub-packages and classes (`dashboard.internal.UiService`). A class table constructs
// when called (the constructor chosen by argument count) and offers its static methods as
// fields (`dashboard.internal.ActionFuture.setDefaultTimeout(2.5)`). An unknown name under a
// package, and an unknown static method, raise an error. Everything goes through the class
// system's invocation and introspection API.
//
// Threads: main thread only.
namespace orlix::lua {

void openClassBridge(lua_State* L);

}  // namespace orlix::lua

#pragma once

#include <lua.h>

// The Lua table `host`: the host's main loop and host functions.
//
//   host.define(name, fn)   registers fn as the host function `name` (replacing one of that
//                           name); fn gets the call's inputs as strings. An error it raises
//                           fails the call with that text.
//   host.undefine(name)     removes it again; whether it was defined.
//   host.pump(seconds)      runs main-thread work for that long (0: what is queued now).
//   host.waitFor(fn, secs)  pumps until fn() is truthy; whether it became so in time.
//   host.release(obj)       releases a host object now.
//
// pump and waitFor raise the first error of a callback (a host function or a subscription
// handler run meanwhile), and raise when the program is ending or a script requested an exit
// (os.exit), so that a script unwinds. A host function whose script requests an exit fails.
//
// Threads: main thread only.
namespace orlix::lua {

void openHostLibrary(lua_State* L);

// Removes the host functions this state defined (the state is closing).
void undefineScriptHostFunctions(lua_State* L);

}  // namespace orlix::lua

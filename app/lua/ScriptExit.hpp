#pragma once

#include <lua.h>

// os.exit in a host script: the host ends in order, not the process at once.
//
// The C library's exit, which the standard os.exit calls, would run the destructors while the
// host's threads are still running, and skip what the program does on its way out (pages told,
// files removed). So in a host script os.exit(code) records the code in the script context
// (the first request counts; true gives 0, false 1, no argument 0, as in Lua) and raises a Lua
// error that unwinds the script. From then on pumping raises it again, a callback that raises
// it is no callback error, and the program asks the script host whether an exit was requested
// and, if so, ends as it does when it stops, with that code.
//
// Threads: main thread only, like the scripts.
namespace orlix::lua {

// Puts the host's os.exit in place of the standard one.
void openScriptExit(lua_State* L);

// Raises the requested exit's error again, if a script requested one.
void raiseIfExiting(lua_State* L);

}  // namespace orlix::lua

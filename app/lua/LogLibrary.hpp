#pragma once

#include <lua.h>

// The Lua table `log`: the host's log as a script can observe it.
//
//   log.capture()   starts an in-memory log destination (a second call empties it)
//   log.records()   its records, oldest first, as tables with level, domain, func, line
//                   (an integer when it is one) and message (the text with its placeholders
//                   filled); an empty sequence before capture()
//   log.stop()      removes the destination
//
// Threads: main thread only; records may arrive from any thread meanwhile.
namespace orlix::lua {

void openLogLibrary(lua_State* L);

// Removes the capture destination of this state (the state is closing).
void stopLogCapture(lua_State* L);

}  // namespace orlix::lua

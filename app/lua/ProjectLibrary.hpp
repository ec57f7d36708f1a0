#pragma once

#include <lua.h>

// The Lua table `project`: the host's stand-in projects.
//
//   project.open(path) -> native path    opens the project folder (or finds it open)
//   project.close(path) -> boolean       whether it was open
//   project.list() -> sequence           the open projects' native paths
//
// Threads: main thread only (the project factory itself may be used from any thread).
namespace orlix::lua {

void openProjectLibrary(lua_State* L);

}  // namespace orlix::lua

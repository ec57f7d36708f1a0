#pragma once

#include <lua.h>

// The Lua table `connector`: the host's message bus, so that a script can play the front end.
//
//   connector.subscribe(channel, fn) -> handle   fn(text) runs on the main thread for every
//                                                publication of another client on channel;
//                                                handle:close() ends it (idempotent).
//   connector.publish(channel, text)             publishes without waiting for delivery.
//
// The script is one bus client, made on first use, so it does not receive its own
// publications. Subscriptions last until closed or until the script host closes, whether or
// not the script keeps the handle.
//
// Threads: main thread only. The bus delivers on its own thread; the library posts each
// delivery to the main thread, where it runs at the next pump.
namespace orlix::lua {

void openConnectorLibrary(lua_State* L);

// Closes every subscription of this state (the state is closing).
void closeScriptSubscriptions(lua_State* L);

}  // namespace orlix::lua

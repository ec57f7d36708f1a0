#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <lua.h>

namespace alm::utils {
class MemoryOutput;
}
namespace connector::message_service {
class MessageService;
class Subscription;
}  // namespace connector::message_service

// What the script libraries share about one Lua state: the state itself, the host functions and
// subscriptions that scripts made (so they can be undone when the state closes), the log capture,
// and errors raised by callbacks that no script frame was there to receive.
//
// Who uses it: ScriptHost owns it; the libraries (host, connector, log, project, the class
// bridge) reach it from any Lua function through ScriptContext::of(L). Callbacks that arrive
// from the host (host functions, bus deliveries) hold it weakly and find `state` null once the
// script host has closed.
//
// Threads: main thread only. Bus handlers never touch it; they post to the main thread first.
namespace orlix::lua {

struct ScriptContext {
    lua_State* state = nullptr;

    // Names this state defined as host functions.
    std::vector<std::string> hostFunctions;

    std::shared_ptr<connector::message_service::MessageService> busClient;
    std::map<lua_Integer, std::shared_ptr<connector::message_service::Subscription>> subscriptions;
    lua_Integer nextSubscription = 1;

    std::shared_ptr<alm::utils::MemoryOutput> logCapture;

    // The first error of a callback since the last pump; raised by the next host.pump or
    // host.waitFor, so that a script notices its handlers failing.
    std::optional<std::string> callbackError;

    // When it holds, pumping stops and raises, so that a script unwinds when the program ends.
    std::function<bool()> stopRequested;

    // The code a script gave os.exit: the host is to end in order with it (ScriptExit.hpp).
    std::optional<int> exitCode;

    // Makes `holder` (owned by the caller, outliving the state) the context of L.
    static void attach(lua_State* L, std::shared_ptr<ScriptContext>* holder);
    static ScriptContext& of(lua_State* L);
    static std::weak_ptr<ScriptContext> weakOf(lua_State* L);
};

}  // namespace orlix::lua

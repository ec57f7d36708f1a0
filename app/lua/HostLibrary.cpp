/*
 * Lets a Lua script implement host functions and run the host's main loop. Defining a name stores
 * the Lua function in a registry table, gives the host a callable that holds the name and a weak
 * context, and notes the name in the script's context. A host call then looks the function up by
 * name and runs it in a protected call. Pumping runs main-thread tasks first and only afterwards
 * raises what they left in the context. The noted names are what closing the script uses to
 * withdraw its functions.
 */
#include "HostLibrary.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "HostObjects.hpp"
#include "LuaSupport.hpp"
#include "ScriptContext.hpp"
#include "ScriptExit.hpp"
#include "orlix/host/MainThread.hpp"
#include "ovm/OVM.hpp"

namespace orlix::lua {

namespace {

using Clock = orlix::host::MainThread::Clock;

// Registry table: host function name -> the Lua function that implements it.
constexpr const char* functionsTable = "orlix.HostFunctions";

// Leaves exactly one value on the stack, the table, which is made on first use.
void pushFunctionsTable(lua_State* L) {
    if (lua_getfield(L, LUA_REGISTRYINDEX, functionsTable) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        // lua_setfield consumes this copy, so the table itself stays on top for the caller.
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, functionsTable);
    }
}

// Runs on the main thread when the host calls `name`.
void runScriptFunction(const std::weak_ptr<ScriptContext>& weak, const std::string& name,
                       const ovm::HostCall& call) {
    // The host's callable can outlive the script, so it holds the context weakly; a call that
    // comes too late gets an error instead of touching a closed state.
    const auto context = weak.lock();
    if (!context || context->state == nullptr) {
        throw std::runtime_error("the script that defined " + name + " has ended");
    }
    lua_State* L = context->state;
    pushFunctionsTable(L);
    lua_getfield(L, -1, name.c_str());
    // Takes the table from under the function, as the call needs the function directly below its
    // inputs.
    lua_remove(L, -2);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        throw std::runtime_error(name + " is no longer defined by the script");
    }
    luaL_checkstack(L, static_cast<int>(call.inputs().size()) + 4, "too many inputs");
    for (const auto& input : call.inputs()) {
        const std::string bytes = input.bytes();
        lua_pushlstring(L, bytes.data(), bytes.size());
    }
    // Only an exit requested during this very call is reported as os.exit. If one was already
    // pending, the error's own text is passed on.
    const bool exiting = context->exitCode.has_value();
    if (auto error = protectedCall(L, static_cast<int>(call.inputs().size()))) {
        if (!exiting && context->exitCode) {
            throw std::runtime_error(name + " ended the host with os.exit");
        }
        throw std::runtime_error(*error);
    }
}

// Converts to clock ticks: 0.25 gives 250 ms, 100000 is cut to 86400 s. A positive value shorter
// than one tick becomes zero.
Clock::duration secondsArgument(lua_State* L, int index) {
    const lua_Number seconds = luaL_checknumber(L, index);
    // Written as a negation so that NaN, for which every comparison is false, is refused too.
    if (!(seconds >= 0) || !std::isfinite(seconds)) {
        luaL_argerror(L, index, "a finite number of seconds, 0 or more");
    }
    // A day is longer than any wait a script means; this keeps the arithmetic in range.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min<lua_Number>(seconds, 86400)));
}

// Raises what a callback left behind, and raises when the program is ending.
void raisePending(lua_State* L) {
    // An exit goes before a callback's error, and that before a stop request.
    raiseIfExiting(L);
    ScriptContext& context = ScriptContext::of(L);
    if (context.callbackError) {
        // The text is copied before the reset destroys it; the reset makes sure the error is
        // raised once only.
        std::string message = "in a callback: " + *context.callbackError;
        context.callbackError.reset();
        lua_pushlstring(L, message.data(), message.size());
        lua_error(L);
    }
    if (context.stopRequested && context.stopRequested()) {
        luaL_error(L, "interrupted: the host is stopping");
    }
}

// Only tests and leaves the error where it is. That ends the loop in pump early, and raisePending
// raises after the loop has returned.
bool stopping(lua_State* L) {
    ScriptContext& context = ScriptContext::of(L);
    return context.callbackError || context.exitCode ||
           (context.stopRequested && context.stopRequested());
}

int define(lua_State* L) {
    const std::string name(luaL_checkstring(L, 1));
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // The Lua function is stored before the host learns the name, so the callable has something to
    // find from its first call on.
    pushFunctionsTable(L);
    lua_pushvalue(L, 2);
    lua_setfield(L, -2, name.c_str());
    lua_pop(L, 1);
    return guarded(L, [&] {
        ScriptContext& context = ScriptContext::of(L);
        auto weak = ScriptContext::weakOf(L);
        // Captures the name, not the Lua function: each call takes the table's current entry, so a
        // redefinition takes effect at once.
        ovm::Factory::getCurrentLocalOVM()->functions().define(
            name, [weak, name](const ovm::HostCall& call) { runScriptFunction(weak, name, call); });
        // A name defined twice is listed once.
        if (std::find(context.hostFunctions.begin(), context.hostFunctions.end(), name) ==
            context.hostFunctions.end()) {
            context.hostFunctions.push_back(name);
        }
        return 0;
    });
}

// Clears the name in all three places. The result is the host registry's answer, not whether the
// Lua table had an entry.
int undefine(lua_State* L) {
    const std::string name(luaL_checkstring(L, 1));
    pushFunctionsTable(L);
    lua_pushnil(L);
    lua_setfield(L, -2, name.c_str());
    lua_pop(L, 1);
    return guarded(L, [&] {
        auto& names = ScriptContext::of(L).hostFunctions;
        names.erase(std::remove(names.begin(), names.end(), name), names.end());
        lua_pushboolean(L, ovm::Factory::getCurrentLocalOVM()->functions().undefine(name));
        return 1;
    });
}

int pump(lua_State* L) {
    const auto duration = secondsArgument(L, 1);
    auto& mainThread = orlix::host::MainThread::instance();
    if (duration == Clock::duration::zero()) {
        mainThread.runPending();
    } else {
        mainThread.runUntil([L] { return stopping(L); }, Clock::now() + duration);
    }
    raisePending(L);
    return 0;
}

int waitFor(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    // Fixed once, before the loop, so the time spent inside fn counts towards the limit.
    const auto deadline = Clock::now() + secondsArgument(L, 2);
    auto& mainThread = orlix::host::MainThread::instance();
    // Re-checked after every task, and at least every few milliseconds for conditions that no
    // task announces.
    constexpr auto slice = std::chrono::milliseconds(10);
    for (;;) {
        lua_pushvalue(L, 1);
        // Not a protected call: an error in fn itself goes straight to the script.
        lua_call(L, 0, 1);
        const bool done = lua_toboolean(L, -1);
        lua_pop(L, 1);
        if (done) {
            lua_pushboolean(L, 1);
            return 1;
        }
        // Comes after the condition, so a wait that succeeds returns true even if a callback
        // failed; that error then stays for the next pump or waitFor.
        raisePending(L);
        const auto now = Clock::now();
        // Tested after the condition, so fn runs at least once even with a limit of 0 seconds.
        if (now >= deadline) {
            lua_pushboolean(L, 0);
            return 1;
        }
        // With 300 ms left this waits at most 10 ms, with 4 ms left at most 4, so the slice does
        // not overrun the deadline.
        mainThread.runOne(std::min<Clock::duration>(deadline - now, slice));
    }
}

int release(lua_State* L) {
    return guarded(L, [&] {
        releaseObject(L, 1);
        return 0;
    });
}

}  // namespace

void openHostLibrary(lua_State* L) {
    const luaL_Reg functions[] = {{"define", define},   {"undefine", undefine}, {"pump", pump},
                                  {"waitFor", waitFor}, {"release", release},   {nullptr, nullptr}};
    luaL_newlib(L, functions);
    lua_setglobal(L, "host");
}

void undefineScriptHostFunctions(lua_State* L) {
    ScriptContext& context = ScriptContext::of(L);
    auto& registry = ovm::Factory::getCurrentLocalOVM()->functions();
    // Works from the context's list, and clearing it afterwards makes a second call do nothing.
    for (const auto& name : context.hostFunctions) {
        registry.undefine(name);
    }
    context.hostFunctions.clear();
}

}  // namespace orlix::lua

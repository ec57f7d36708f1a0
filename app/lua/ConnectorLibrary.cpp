/*
 * Gives scripts a `connector` table to subscribe to channels and publish text. An arriving message
 * is posted to the main thread, where deliver finds the handler by subscription number and calls
 * it. An open subscription is recorded twice under that number: its object in the ScriptContext,
 * its Lua function in a registry table; the script's handle holds just the number. One client,
 * made on first use, serves both directions until closeScriptSubscriptions drops it.
 */
#include "ConnectorLibrary.hpp"

#include <stdexcept>
#include <string>

#include "LuaSupport.hpp"
#include "ScriptContext.hpp"
#include "connector/message_service/MessageService.hpp"
#include "orlix/host/MainThread.hpp"

namespace orlix::lua {

namespace msg = connector::message_service;

namespace {

constexpr const char* handleType = "orlix.Subscription";
// Registry table: subscription number -> handler function.
constexpr const char* handlersTable = "orlix.Subscriptions";

// The userdata's content. It owns nothing and its metatable has no __gc, so a script that drops
// the handle keeps its subscription open.
struct HandleBox {
    lua_Integer id = 0;
};

// Leaves the table on the stack for the caller to pop. On first use it is duplicated, because
// lua_setfield consumes one copy.
void pushHandlersTable(lua_State* L) {
    if (lua_getfield(L, LUA_REGISTRYINDEX, handlersTable) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, handlersTable);
    }
}

msg::MessageService& busClient(ScriptContext& context) {
    if (!context.busClient) {
        // Waits for the client, so the first subscribe or publish of a script bears the cost of
        // creating it.
        context.busClient = msg::createMessageService("HostScript", {}).get();
    }
    return *context.busClient;
}

// On the main thread: hands one delivery to the subscription's handler, if it is still open.
void deliver(const std::weak_ptr<ScriptContext>& weak, lua_Integer id, const std::string& text) {
    const auto context = weak.lock();
    // The delivery waited in a queue: by now the context may be gone, its Lua state closed, or
    // this subscription closed by the script.
    if (!context || context->state == nullptr || !context->subscriptions.count(id)) {
        return;
    }
    lua_State* L = context->state;
    pushHandlersTable(L);
    lua_rawgeti(L, -1, id);
    // Takes the handlers table out from under the function, leaving function and text as the call
    // expects them.
    lua_remove(L, -2);
    lua_pushlstring(L, text.data(), text.size());
    // No Lua code is waiting for this call, so an error is kept in the context instead of raised;
    // the first one stays.
    if (auto error = protectedCall(L, 1)) {
        // A handler that called os.exit did as it meant: the exit request speaks for it.
        if (!context->callbackError && !context->exitCode) {
            context->callbackError = std::move(*error);
        }
    }
}

// An unknown number is ignored, so a script may close the same handle twice.
void closeSubscription(lua_State* L, lua_Integer id) {
    ScriptContext& context = ScriptContext::of(L);
    const auto found = context.subscriptions.find(id);
    if (found == context.subscriptions.end()) {
        return;
    }
    // Copied out because the erase destroys the map's element. Both records go before close runs,
    // so deliveries still queued find the number missing and are dropped.
    const auto subscription = found->second;
    context.subscriptions.erase(found);
    pushHandlersTable(L);
    lua_pushnil(L);
    lua_rawseti(L, -2, id);
    lua_pop(L, 1);
    subscription->close();
}

int subscribe(lua_State* L) {
    const std::string channel(luaL_checkstring(L, 1));
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // Made before subscribing and on top of the stack again at the end, which makes it the one
    // result.
    auto* box = static_cast<HandleBox*>(lua_newuserdatauv(L, sizeof(HandleBox), 0));
    box->id = 0;
    luaL_setmetatable(L, handleType);
    return guarded(L, [&] {
        ScriptContext& context = ScriptContext::of(L);
        // Taken before subscribing because the callback captures it; a failed attempt leaves a gap
        // and the number is not used again.
        const lua_Integer id = context.nextSubscription++;
        // Weak, so that callbacks and queued deliveries do not keep the script's context alive.
        auto weak = ScriptContext::weakOf(L);
        auto subscription =
            busClient(context)
                .subscribe(channel,
                           [weak, id](const msg::JsonMessage& message) {
                               // Lua is not touched here, whatever thread the message arrives on;
                               // the text travels with the task.
                               orlix::host::MainThread::instance().post(
                                   [weak, id, text = message.text()] { deliver(weak, id, text); });
                           })
                .get();
        context.subscriptions.emplace(id, std::move(subscription));
        pushHandlersTable(L);
        lua_pushvalue(L, 2);
        lua_rawseti(L, -2, id);
        lua_pop(L, 1);
        box->id = id;
        return 1;
    });
}

int closeHandle(lua_State* L) {
    auto* box = static_cast<HandleBox*>(luaL_checkudata(L, 1, handleType));
    closeSubscription(L, box->id);
    return 0;
}

int isOpen(lua_State* L) {
    auto* box = static_cast<HandleBox*>(luaL_checkudata(L, 1, handleType));
    lua_pushboolean(L, ScriptContext::of(L).subscriptions.count(box->id) != 0);
    return 1;
}

int publish(lua_State* L) {
    const std::string channel(luaL_checkstring(L, 1));
    // Called for its effect: it rejects other types and turns a number into a string in place, so
    // `publish("c", 5)` sends "5".
    luaL_checkstring(L, 2);
    const std::string_view text = toStringView(L, 2);
    return guarded(L, [&] {
        // Not waited on: the module may answer a request on the main thread, which is this one.
        auto published =
            busClient(ScriptContext::of(L)).publish(channel, connector::common::DataBuffer(text));
        // Only a failure known already is rethrown by get() for the script; a later one does not
        // reach it.
        if (published.isReady() && published.hasError()) {
            published.get();
        }
        return 0;
    });
}

}  // namespace

void openConnectorLibrary(lua_State* L) {
    luaL_newmetatable(L, handleType);
    lua_newtable(L);
    lua_pushcfunction(L, closeHandle);
    lua_setfield(L, -2, "close");
    lua_pushcfunction(L, isOpen);
    lua_setfield(L, -2, "isOpen");
    lua_setfield(L, -2, "__index");
    // Replaces the name luaL_newmetatable stored, so Lua's argument errors speak of a
    // "subscription".
    lua_pushliteral(L, "subscription");
    lua_setfield(L, -2, "__name");
    lua_pop(L, 1);

    const luaL_Reg functions[] = {
        {"subscribe", subscribe}, {"publish", publish}, {nullptr, nullptr}};
    luaL_newlib(L, functions);
    lua_setglobal(L, "connector");
}

void closeScriptSubscriptions(lua_State* L) {
    ScriptContext& context = ScriptContext::of(L);
    // Moved out first, so the context shows no open subscription while they close; clear() makes
    // the moved-from map surely empty.
    auto subscriptions = std::move(context.subscriptions);
    context.subscriptions.clear();
    for (auto& [id, subscription] : subscriptions) {
        subscription->close();
    }
    // Dropped last, after the subscriptions obtained from it are closed.
    context.busClient.reset();
}

}  // namespace orlix::lua

/*
 * Gives scripts the table `log`, which collects log records in memory and hands them over as Lua
 * tables. The script's context and the logger configuration share one memory output, and the
 * context's pointer doubles as the sign that a capture is running. Stopping detaches the output
 * and drops that pointer.
 */
#include "LogLibrary.hpp"

#include <charconv>
#include <string>

#include "LuaSupport.hpp"
#include "ScriptContext.hpp"
#include "alm/utils/LogOutputs.hpp"
#include "alm/utils/LoggerConfig.hpp"

namespace orlix::lua {

namespace {

// Expects the table on top of the stack; after the push it is at -2. The explicit length keeps
// zero bytes inside the text.
void setField(lua_State* L, const char* key, const std::string& value) {
    lua_pushlstring(L, value.data(), value.size());
    lua_setfield(L, -2, key);
}

int capture(lua_State* L) {
    return guarded(L, [&] {
        ScriptContext& context = ScriptContext::of(L);
        // A repeated capture empties the output it has; adding a second one would leave the first
        // attached with nothing to remove it by.
        if (context.logCapture) {
            context.logCapture->clear();
        } else {
            context.logCapture = std::make_shared<alm::utils::MemoryOutput>();
            alm::utils::LoggerConfig::configure().addOutput(context.logCapture);
        }
        return 0;
    });
}

int records(lua_State* L) {
    return guarded(L, [&] {
        ScriptContext& context = ScriptContext::of(L);
        // Without a capture the list is empty, so the script gets an empty table, not an error.
        const auto records = context.logCapture ? context.logCapture->records()
                                                : std::vector<alm::utils::LogRecord>{};
        lua_createtable(L, static_cast<int>(records.size()), 0);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& record = records[i];
            lua_createtable(L, 0, 5);
            setField(L, "level", record.level);
            setField(L, "domain", record.domain);
            setField(L, "func", record.function);
            lua_Integer line = 0;
            const char* end = record.line.data() + record.line.size();
            const auto parsed = std::from_chars(record.line.data(), end, line);
            // The whole text must be a number that fits: "42" becomes the integer 42, while "42a",
            // an empty text or one out of range stays a string.
            if (!record.line.empty() && parsed.ec == std::errc() && parsed.ptr == end) {
                lua_pushinteger(L, line);
                lua_setfield(L, -2, "line");
            } else {
                setField(L, "line", record.line);
            }
            setField(L, "message", record.text);
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        return 1;
    });
}

int stop(lua_State* L) {
    return guarded(L, [&] {
        stopLogCapture(L);
        return 0;
    });
}

}  // namespace

void openLogLibrary(lua_State* L) {
    const luaL_Reg functions[] = {
        {"capture", capture}, {"records", records}, {"stop", stop}, {nullptr, nullptr}};
    luaL_newlib(L, functions);
    lua_setglobal(L, "log");
}

// Does nothing when no capture is running, so it can be called repeatedly.
void stopLogCapture(lua_State* L) {
    ScriptContext& context = ScriptContext::of(L);
    if (context.logCapture) {
        // Detached before the reset, since the pointer is what identifies the output to the
        // logger.
        alm::utils::LoggerConfig::configure().removeOutput(context.logCapture);
        context.logCapture.reset();
    }
}

}  // namespace orlix::lua

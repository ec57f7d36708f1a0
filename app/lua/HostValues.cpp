/*
 * Converts values between Lua and the host, recursing through tables one way and cell arrays the
 * other. InputList gathers a call's arguments on top of toHostValue, and pushOutputs returns a
 * call's results on top of pushHostValue. The two directions treat the unknown differently: a Lua
 * value without a counterpart throws, while a host kind without one becomes nil.
 */
#include "HostValues.hpp"

#include <stdexcept>
#include <string>

#include "HostObjects.hpp"
#include "LuaSupport.hpp"
#include "fl/i18n/Unicode.hpp"

namespace orlix::lua {

namespace {

// Deep enough for any real argument; a table that contains itself is refused, not followed.
constexpr int maxDepth = 64;

// The outermost value has depth 0, so tables at depths 0 to 63 are converted and one at depth 64
// throws.
ocos::ArrayPtr convert(lua_State* L, int index, int depth) {
    // The pushes below would shift a relative index such as -1, so it is made absolute first.
    index = lua_absindex(L, index);
    switch (lua_type(L, index)) {
        case LUA_TSTRING:
            return ocos::ArrayPtr(oxCreateString_UTF8(toStringView(L, index)));
        case LUA_TNUMBER:
            // Lua integers become doubles too, so beyond 2^53 they are rounded: 9007199254740993
            // arrives as 9007199254740992.
            return ocos::ArrayPtr(oxCreateDoubleScalar(lua_tonumber(L, index)));
        case LUA_TUSERDATA:
            if (const oxArray* handle = toObject(L, index)) {
                // The result is owned by the caller while the userdata keeps its own handle, hence
                // a copy.
                return ocos::ArrayPtr(oxDuplicateArray(handle));
            }
            break;
        case LUA_TTABLE: {
            if (depth >= maxDepth) {
                throw std::invalid_argument("tables nested too deeply (or containing themselves)");
            }
            const auto length = static_cast<std::size_t>(lua_rawlen(L, index));
            std::size_t keys = 0;
            lua_pushnil(L);
            while (lua_next(L, index) != 0) {
                // Pops the value but leaves the key, which lua_next needs to find the next one.
                lua_pop(L, 1);
                ++keys;
            }
            // {1, 2, x=3} has length 2 but 3 keys and is refused; an empty table passes and gives
            // a 1x0 cell. Should an extra key make up for a hole, the nil element is refused when
            // it is converted.
            if (keys != length) {
                throw std::invalid_argument("only sequences (tables with keys 1..n) can be passed");
            }
            ocos::ArrayPtr cell(oxCreateCellMatrix(1, length));
            for (std::size_t i = 0; i < length; ++i) {
                lua_rawgeti(L, index, static_cast<lua_Integer>(i + 1));
                ocos::ArrayPtr element = convert(L, -1, depth + 1);
                lua_pop(L, 1);
                // The cell takes over the element. Until then each has its own owner, so an
                // exception from a nested element frees what was built so far.
                oxSetCell(cell.get(), i, element.release());
            }
            return cell;
        }
        default:
            break;
    }
    throw std::invalid_argument(std::string("a ") + luaL_typename(L, index) + " has no host value");
}

}  // namespace

ocos::ArrayPtr toHostValue(lua_State* L, int index) {
    return convert(L, index, 0);
}

// A host object's handle is borrowed, so its userdata must stay reachable, for instance on the Lua
// stack, for as long as the list is used.
void InputList::add(lua_State* L, int index) {
    if (const oxArray* handle = toObject(L, index)) {
        inputs_.push_back(handle);
        return;
    }
    try {
        owned_.push_back(toHostValue(L, index));
    } catch (const std::invalid_argument& error) {
        // Nothing has been added for the failing value yet, so size + 1 is its position: after two
        // good arguments the text says "argument 3".
        throw std::invalid_argument("argument " + std::to_string(inputs_.size() + 1) + ": " +
                                    error.what());
    }
    // The plain pointer stays valid when owned_ grows, because growth moves the owners and not the
    // arrays.
    inputs_.push_back(owned_.back().get());
}

void InputList::addRange(lua_State* L, int first, int last) {
    for (int i = first; i <= last; ++i) {
        add(L, i);
    }
}

// Pushes exactly one value on every path; pushOutputs and the table filling below count on that.
void pushHostValue(lua_State* L, const oxArray* value) {
    // Checked at each level, since every enclosing cell keeps its table on the stack during the
    // recursion.
    luaL_checkstack(L, 4, "host value too deep");
    ustring text;
    switch (oxGetKind(value)) {
        case ocos::ArrayKind::Char:
        case ocos::ArrayKind::String: {
            oxGetText(value, text);
            const std::string utf8 = fl::i18n::ustring_to_utf8(text);
            lua_pushlstring(L, utf8.data(), utf8.size());
            return;
        }
        case ocos::ArrayKind::Double:
            if (oxGetNumberOfElements(value) == 0) {
                lua_pushnil(L);
            } else {
                lua_pushnumber(L, oxGetDoubleScalar(value));
            }
            return;
        case ocos::ArrayKind::UInt64:
            if (oxGetNumberOfElements(value) == 0) {
                lua_pushnil(L);
            } else {
                // Lua integers are signed 64-bit; values above 2^63 wrap, as Lua's own do.
                lua_pushinteger(L, static_cast<lua_Integer>(oxGetUint64Scalar(value)));
            }
            return;
        case ocos::ArrayKind::Cell: {
            const std::size_t count = oxGetNumberOfElements(value);
            lua_createtable(L, static_cast<int>(count), 0);
            for (std::size_t i = 0; i < count; ++i) {
                pushHostValue(L, oxGetCell(value, i));
                lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
            }
            return;
        }
        case ocos::ArrayKind::Handle: {
            const std::size_t count = oxGetNumberOfElements(value);
            if (count == 0) {
                lua_pushnil(L);
            } else if (count == 1) {
                // pushObject takes ownership, but the value still belongs to the caller, so it
                // gets a duplicate.
                pushObject(L, ocos::ArrayPtr(oxDuplicateArray(value)));
            } else {
                // The shape depends on the count: no handle gives nil, one gives the object
                // itself, three give a table of three objects.
                lua_createtable(L, static_cast<int>(count), 0);
                for (std::size_t i = 0; i < count; ++i) {
                    pushObject(L, ocos::ArrayPtr(oxCreateHandleArray(omGetArrayElement(value, i))));
                    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
                }
            }
            return;
        }
    }
    lua_pushnil(L);
}

// Pushes in order, first output lowest, so a Lua C function can return the count directly as its
// number of results.
int pushOutputs(lua_State* L, ocos::invoke::Outputs outputs) {
    luaL_checkstack(L, static_cast<int>(outputs.size()) + 4, "too many results");
    for (const auto& output : outputs) {
        pushHostValue(L, output.get());
    }
    return static_cast<int>(outputs.size());
}

}  // namespace orlix::lua

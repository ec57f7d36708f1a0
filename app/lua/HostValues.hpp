#pragma once

#include <vector>

#include <lua.h>

#include "ocos/invoke/Invoke.hpp"

// Conversions between Lua values and host values.
//
// Into the host: a string becomes a character array (UTF-8 decoded), a number a double scalar,
// a host object its handle, a sequence a 1xN cell array of converted elements. Anything else
// (nil, booleans, functions, tables with other keys) is refused with std::invalid_argument.
//
// Back to Lua: character arrays and string scalars become UTF-8 strings, double scalars
// numbers, uint64 scalars integers, cell arrays sequences (column-major order), handles host
// objects; an empty array becomes nil.
namespace orlix::lua {

// The inputs of one call: owns the arrays it made, borrows the handles of objects.
class InputList {
  public:
    // Converts the Lua values at stack slots first..last.
    void addRange(lua_State* L, int first, int last);
    void add(lua_State* L, int index);

    const ocos::invoke::Inputs& inputs() const { return inputs_; }

  private:
    std::vector<ocos::ArrayPtr> owned_;
    ocos::invoke::Inputs inputs_;
};

ocos::ArrayPtr toHostValue(lua_State* L, int index);
void pushHostValue(lua_State* L, const oxArray* value);
// Pushes every output; returns how many were pushed.
int pushOutputs(lua_State* L, ocos::invoke::Outputs outputs);

}  // namespace orlix::lua

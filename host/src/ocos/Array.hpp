#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ocos/oxArray.hpp"

// The representation of a host value; only the class system's sources see it.
struct oxArray {
    ocos::ArrayKind kind = ocos::ArrayKind::Double;
    std::size_t rows = 0;
    std::size_t cols = 0;
    ustring text;                           // Char (the characters), String (the string scalar)
    double number = 0;                      // Double
    std::uint64_t unsignedNumber = 0;       // UInt64
    std::vector<ocos::ArrayPtr> cells;      // Cell, column-major; null is an empty cell
    std::vector<ocos::HostObject> objects;  // Handle
};

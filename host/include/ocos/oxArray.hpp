#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fl/ustring.hpp"
#include "ocos/internal/Interned.hpp"

// Host values. Every value that crosses the host boundary is an `oxArray`, handled through
// pointers: character arrays (UTF-16), double and uint64 scalars, cell arrays (rows x cols),
// string scalars, and handle arrays that refer to host objects bound to module objects.
//
// Ownership (the whole rule):
//  - Every oxCreate* / oxDuplicateArray result belongs to the caller until it is handed on;
//    free it with oxDestroyArray (or hold it in an ocos::ArrayPtr).
//  - oxSetCell takes ownership of the value it stores (also when it fails).
//  - An invoker's inputs are borrowed: never free them. What an invoker stores as an output
//    belongs to the class system from then on.
//  - Accessors (oxGetCell) return borrowed pointers, valid while their container lives.
//  - oxArrayToString_UTF8 returns a buffer the caller releases with oxFree.
//
// A handle array holds host object identities, not module objects: using a handle whose host
// object was released is detected (an "InvalidObject" host error), never a dangling access.
//
// Thread safety: an array is a plain value; distinct arrays may be used on distinct threads.
struct oxArray;

namespace ocos {

// The identity of one host object (the host side of a binding). Zero is "no object". The class
// it was made for travels with it, so that an error about a released object can name it.
struct HostObject {
    std::uint64_t id = 0;
    internal::InternedName className;
    explicit operator bool() const { return id != 0; }
    friend bool operator==(HostObject a, HostObject b) { return a.id == b.id; }
};

enum class ArrayKind { Char, Double, UInt64, Cell, String, Handle };

}  // namespace ocos

// Creation. Each returns a new array owned by the caller.
oxArray* oxCreateString_UTF8(const char* text);  // null gives an empty text
oxArray* oxCreateString_UTF8(std::string_view text);
oxArray* oxCreateString_UTF16(const ustring& text);
oxArray* oxCreateStringScalar(const ustring& text);  // a string scalar (1x1), not a char array
oxArray* oxCreateDoubleScalar(double value);
oxArray* oxCreateUint64Scalar(std::uint64_t value);
oxArray* oxCreateCellMatrix(std::size_t rows, std::size_t cols);  // every cell empty
oxArray* oxCreateHandleArray(ocos::HostObject object);            // 1x1, or 0x0 for no object
oxArray* oxDuplicateArray(const oxArray* array);                  // deep copy; null gives null
void oxDestroyArray(oxArray* array);                              // null is allowed

// Shape and kind. A null array has kind Double, size 0x0 and no text.
ocos::ArrayKind oxGetKind(const oxArray* array);
const char* oxGetClassName(
    const oxArray* array);  // "char", "double", "uint64", "cell", "string", "handle"
std::size_t oxGetM(const oxArray* array);
std::size_t oxGetN(const oxArray* array);
std::size_t oxGetNumberOfElements(const oxArray* array);
bool oxIsChar(const oxArray* array);
bool oxIsCell(const oxArray* array);
bool oxIsStringScalar(const oxArray* array);
bool oxIsDoubleScalar(const oxArray* array);
bool oxIsUint64Scalar(const oxArray* array);
bool oxIsHandle(const oxArray* array);

// Text. oxArrayToString_UTF8 yields null for anything but a character array; otherwise a
// NUL-terminated UTF-8 buffer to release with oxFree.
char* oxArrayToString_UTF8(const oxArray* array);
void oxFree(void* buffer);
// The UTF-16 text of a character array or string scalar; false (text untouched) otherwise.
bool oxGetText(const oxArray* array, ustring& text);

// Scalars: raise the "ocos:invoke:WrongInputType" host error for anything but a 1x1 array of
// that type.
double oxGetDoubleScalar(const oxArray* array);
std::uint64_t oxGetUint64Scalar(const oxArray* array);

// Cells, in column-major order. oxSetCell stores `value` (taking ownership, freeing the value
// stored before; null empties the cell) and raises std::out_of_range for a bad index or a
// non-cell array, after freeing `value`. oxGetCell returns a borrowed pointer, null for an
// empty cell, an index out of range or a non-cell array.
void oxSetCell(oxArray* cell, std::size_t index, oxArray* value);
const oxArray* oxGetCell(const oxArray* cell, std::size_t index);

// Host objects of a handle array: element `index`, or no object (an empty HostObject) when the
// array is null, not a handle array or too short. omGetArrayElement reads an input;
// cosiGetArrayElement reads an output that the class system prepared.
ocos::HostObject omGetArrayElement(const oxArray* array, std::size_t index);
ocos::HostObject cosiGetArrayElement(oxArray* array, std::size_t index);

namespace ocos {

struct ArrayDeleter {
    void operator()(oxArray* array) const noexcept { oxDestroyArray(array); }
};
// Owning holder of an array.
using ArrayPtr = std::unique_ptr<oxArray, ArrayDeleter>;

}  // namespace ocos

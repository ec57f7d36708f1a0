#pragma once

#include <cstdint>
#include <vector>

#include "fl/ustring.hpp"
#include "ocos/oxArray.hpp"

// Conversions between host values and module values, as the bindings call them. Every
// reading function raises the "ocos:invoke:WrongInputType" host error for a value of the wrong
// kind; every creating function returns a new array that the caller owns (typically stored as
// an output). Main thread, like every class-system call.
namespace ocos::factory {

// "OcosFactoryString scalar": a character array or a string scalar.
ustring extractString(const oxArray* input);

struct UnicodeStringPolicy {};

template <class Policy>
struct Marshaler;

template <>
struct Marshaler<UnicodeStringPolicy> {
    template <class T>
    static T FromM(const oxArray* input);
    template <class T>
    static oxArray* ToM(const T& value);
};

template <>
ustring Marshaler<UnicodeStringPolicy>::FromM<ustring>(const oxArray* input);
template <>
oxArray* Marshaler<UnicodeStringPolicy>::ToM<ustring>(const ustring& value);
template <>
oxArray* Marshaler<UnicodeStringPolicy>::ToM<std::vector<ustring>>(
    const std::vector<ustring>& value);

// "OcosFactoryString vector": a cell array of one row or one column (or empty) whose every
// cell is a character array or a string scalar.
bool isStringVector(const oxArray* input);
// The texts of a string vector, in order. Raises errorMustBeCellArray for a value that is no
// cell array and errorMustBeString for a cell that holds no text.
std::vector<ustring> extractFromStringVector(const oxArray* input);
// An n-by-1 cell array of UTF-16 character arrays (0-by-1 when `texts` is empty).
oxArray* createStringVector(const std::vector<ustring>& texts);

[[noreturn]] void errorMustBeString();
[[noreturn]] void errorMustBeCellArray();

// "double scalar" and "uint64 scalar".
double extractDouble(const oxArray* input);
std::uint64_t extractUint64(const oxArray* input);

}  // namespace ocos::factory

/*
 * Converts text, text vectors and numeric scalars between host arrays and C++ values. The
 * Marshaler specializations pass their work to the plain functions here or to the array API. Text
 * extraction copies the characters out and raises WrongInputType when type or shape does not fit;
 * the creating functions return an array that the caller owns.
 */
#include "ocos/factory/Marshal.hpp"

#include "ocos/Errors.hpp"

namespace ocos::factory {

namespace {

[[noreturn]] void wrongType(const oxArray* input, const char* expected) {
    throwClassSystemError(errors::WrongInputType,
                          {"", expected, input != nullptr ? oxGetClassName(input) : "nothing"});
}

// One dimension of at most 1 is enough: 1x5, 5x1 and 0x3 pass, 2x3 does not.
bool isVectorShape(const oxArray* input) {
    return oxGetM(input) <= 1 || oxGetN(input) <= 1;
}

}  // namespace

ustring extractString(const oxArray* input) {
    ustring text;
    if (!oxGetText(input, text)) {
        wrongType(input, "OcosFactoryString scalar");
    }
    return text;
}

template <>
ustring Marshaler<UnicodeStringPolicy>::FromM<ustring>(const oxArray* input) {
    return extractString(input);
}

template <>
oxArray* Marshaler<UnicodeStringPolicy>::ToM<ustring>(const ustring& value) {
    return oxCreateString_UTF16(value);
}

template <>
oxArray* Marshaler<UnicodeStringPolicy>::ToM<std::vector<ustring>>(
    const std::vector<ustring>& value) {
    return createStringVector(value);
}

// Tests without throwing. A cell array with no elements counts as a string vector, since no cell
// contradicts it.
bool isStringVector(const oxArray* input) {
    if (!oxIsCell(input) || !isVectorShape(input)) {
        return false;
    }
    const std::size_t count = oxGetNumberOfElements(input);
    for (std::size_t i = 0; i < count; ++i) {
        const oxArray* cell = oxGetCell(input, i);
        if (!oxIsChar(cell) && !oxIsStringScalar(cell)) {
            return false;
        }
    }
    return true;
}

// All or nothing: one cell that is not text raises an error and no partial list is returned. An
// empty cell array gives an empty vector.
std::vector<ustring> extractFromStringVector(const oxArray* input) {
    if (!oxIsCell(input) || !isVectorShape(input)) {
        errorMustBeCellArray();
    }
    std::vector<ustring> texts;
    const std::size_t count = oxGetNumberOfElements(input);
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ustring text;
        if (!oxGetText(oxGetCell(input, i), text)) {
            errorMustBeString();
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

oxArray* createStringVector(const std::vector<ustring>& texts) {
    // Owned here until release(), so the cells are freed if creating a string throws. Three texts
    // make a 3x1 column, none a 0x1 array.
    ArrayPtr cells(oxCreateCellMatrix(texts.size(), 1));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        oxSetCell(cells.get(), i, oxCreateString_UTF16(texts[i]));
    }
    return cells.release();
}

void errorMustBeString() {
    throwClassSystemError(errors::WrongInputType,
                          {"", "OcosFactoryString scalar", "a non-text cell"});
}

void errorMustBeCellArray() {
    throwClassSystemError(errors::WrongInputType,
                          {"", "OcosFactoryString vector", "not a cell vector"});
}

double extractDouble(const oxArray* input) {
    return oxGetDoubleScalar(input);
}

std::uint64_t extractUint64(const oxArray* input) {
    return oxGetUint64Scalar(input);
}

}  // namespace ocos::factory

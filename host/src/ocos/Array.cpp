/*
 * Creates, inspects, copies and frees oxArray values: a kind, a row and column count, and the
 * payload field that belongs to the kind. The create functions return raw pointers that the caller
 * owns and passes to oxDestroyArray(), unless oxSetCell() takes them over. Text is held as UTF-16
 * and converted at the UTF-8 functions. Predicates and size queries accept null, while the numeric
 * scalar getters throw for a wrong kind or shape.
 */
#include "Array.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "fl/i18n/Unicode.hpp"
#include "ocos/Errors.hpp"

using ocos::ArrayKind;

namespace {

// Sets kind and size only; the caller must fill the matching payload so that both agree.
oxArray* makeArray(ArrayKind kind, std::size_t rows, std::size_t cols) {
    auto* array = new oxArray;
    array->kind = kind;
    array->rows = rows;
    array->cols = cols;
    return array;
}

oxArray* makeChars(ustring text) {
    // The size is read before the text is moved away. Columns count UTF-16 units, so a character
    // above U+FFFF takes two, and empty text gives a 1x0 array.
    oxArray* array = makeArray(ArrayKind::Char, 1, text.size());
    array->text = std::move(text);
    return array;
}

bool isScalarOf(const oxArray* array, ArrayKind kind) {
    return array != nullptr && array->kind == kind && array->rows == 1 && array->cols == 1;
}

[[noreturn]] void wrongScalar(const oxArray* array, const char* expected) {
    // A null array is reported as "double", because oxGetKind() maps null to that kind.
    ocos::throwClassSystemError(ocos::errors::WrongInputType,
                                {"", expected, oxGetClassName(array)});
}

}  // namespace

oxArray* oxCreateString_UTF8(const char* text) {
    // Null becomes empty text. This form stops at the first NUL, while the string_view overload
    // keeps embedded ones.
    return oxCreateString_UTF8(std::string_view(text != nullptr ? text : ""));
}

oxArray* oxCreateString_UTF8(std::string_view text) {
    return makeChars(fl::i18n::utf8_to_ustring(std::string(text)));
}

oxArray* oxCreateString_UTF16(const ustring& text) {
    return makeChars(text);
}

oxArray* oxCreateStringScalar(const ustring& text) {
    // 1x1 whatever the length of the text, unlike a char array, which has one column per unit.
    oxArray* array = makeArray(ArrayKind::String, 1, 1);
    array->text = text;
    return array;
}

oxArray* oxCreateDoubleScalar(double value) {
    oxArray* array = makeArray(ArrayKind::Double, 1, 1);
    array->number = value;
    return array;
}

oxArray* oxCreateUint64Scalar(std::uint64_t value) {
    oxArray* array = makeArray(ArrayKind::UInt64, 1, 1);
    array->unsignedNumber = value;
    return array;
}

oxArray* oxCreateCellMatrix(std::size_t rows, std::size_t cols) {
    oxArray* array = makeArray(ArrayKind::Cell, rows, cols);
    array->cells.resize(rows * cols);
    return array;
}

oxArray* oxCreateHandleArray(ocos::HostObject object) {
    if (!object) {
        // An empty object gives a 0x0 handle array, for which omGetArrayElement() returns an empty
        // object.
        return makeArray(ArrayKind::Handle, 0, 0);
    }
    oxArray* array = makeArray(ArrayKind::Handle, 1, 1);
    array->objects.push_back(object);
    return array;
}

// Copies nested cells recursively, so changing a cell of the copy leaves the original alone. A new
// payload field in oxArray must be added here as well.
oxArray* oxDuplicateArray(const oxArray* array) {
    if (array == nullptr) {
        return nullptr;
    }
    // Held by a smart pointer so that an exception during the recursion frees the partial copy;
    // release() hands it to the caller at the end.
    ocos::ArrayPtr copy(makeArray(array->kind, array->rows, array->cols));
    copy->text = array->text;
    copy->number = array->number;
    copy->unsignedNumber = array->unsignedNumber;
    copy->objects = array->objects;
    copy->cells.reserve(array->cells.size());
    for (const auto& cell : array->cells) {
        copy->cells.emplace_back(oxDuplicateArray(cell.get()));
    }
    return copy.release();
}

void oxDestroyArray(oxArray* array) {
    // Nested cells are owned by their array and go with it, so pointers obtained from oxGetCell()
    // must not be used afterwards or destroyed separately.
    delete array;
}

ArrayKind oxGetKind(const oxArray* array) {
    // Null counts as Double here, which is why the predicates below test for null themselves.
    return array != nullptr ? array->kind : ArrayKind::Double;
}

const char* oxGetClassName(const oxArray* array) {
    switch (oxGetKind(array)) {
        case ArrayKind::Char:
            return "char";
        case ArrayKind::Double:
            return "double";
        case ArrayKind::UInt64:
            return "uint64";
        case ArrayKind::Cell:
            return "cell";
        case ArrayKind::String:
            return "string";
        case ArrayKind::Handle:
            return "handle";
    }
    return "unknown";
}

std::size_t oxGetM(const oxArray* array) {
    return array != nullptr ? array->rows : 0;
}
std::size_t oxGetN(const oxArray* array) {
    return array != nullptr ? array->cols : 0;
}
std::size_t oxGetNumberOfElements(const oxArray* array) {
    return oxGetM(array) * oxGetN(array);
}

bool oxIsChar(const oxArray* array) {
    return array != nullptr && array->kind == ArrayKind::Char;
}
bool oxIsCell(const oxArray* array) {
    return array != nullptr && array->kind == ArrayKind::Cell;
}
bool oxIsStringScalar(const oxArray* array) {
    return isScalarOf(array, ArrayKind::String);
}
bool oxIsDoubleScalar(const oxArray* array) {
    return isScalarOf(array, ArrayKind::Double);
}
bool oxIsUint64Scalar(const oxArray* array) {
    return isScalarOf(array, ArrayKind::UInt64);
}
bool oxIsHandle(const oxArray* array) {
    return array != nullptr && array->kind == ArrayKind::Handle;
}

// Returns null for anything but a char array, string scalars included. The caller releases the
// buffer with oxFree(), which matches the malloc() below.
char* oxArrayToString_UTF8(const oxArray* array) {
    if (!oxIsChar(array)) {
        return nullptr;
    }
    const std::string text = fl::i18n::ustring_to_utf8(array->text);
    auto* buffer = static_cast<char*>(std::malloc(text.size() + 1));
    if (buffer == nullptr) {
        throw std::bad_alloc();
    }
    // The extra byte copies the terminator: "é" is two bytes in UTF-8 and takes three.
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}

void oxFree(void* buffer) {
    std::free(buffer);
}

// Accepts both text kinds; on false, `text` keeps its previous value.
bool oxGetText(const oxArray* array, ustring& text) {
    if (oxIsChar(array) || oxIsStringScalar(array)) {
        text = array->text;
        return true;
    }
    return false;
}

double oxGetDoubleScalar(const oxArray* array) {
    if (!oxIsDoubleScalar(array)) {
        wrongScalar(array, "double scalar");
    }
    return array->number;
}

std::uint64_t oxGetUint64Scalar(const oxArray* array) {
    // No conversion takes place: a double scalar holding 5 is refused.
    if (!oxIsUint64Scalar(array)) {
        wrongScalar(array, "uint64 scalar");
    }
    return array->unsignedNumber;
}

void oxSetCell(oxArray* cell, std::size_t index, oxArray* value) {
    // Takes ownership before the check, so `value` is freed even when this throws. The caller must
    // not destroy it in either case.
    ocos::ArrayPtr owned(value);
    if (!oxIsCell(cell) || index >= cell->cells.size()) {
        throw std::out_of_range("oxSetCell: index outside the cell array");
    }
    // The cell's previous array is destroyed, which ends the life of pointers to it from
    // oxGetCell().
    cell->cells[index] = std::move(owned);
}

// The result still belongs to the cell array. Null can mean an unset cell, a bad index or an array
// of another kind.
const oxArray* oxGetCell(const oxArray* cell, std::size_t index) {
    if (!oxIsCell(cell) || index >= cell->cells.size()) {
        return nullptr;
    }
    return cell->cells[index].get();
}

ocos::HostObject omGetArrayElement(const oxArray* array, std::size_t index) {
    if (!oxIsHandle(array) || index >= array->objects.size()) {
        return {};
    }
    return array->objects[index];
}

ocos::HostObject cosiGetArrayElement(oxArray* array, std::size_t index) {
    return omGetArrayElement(array, index);
}

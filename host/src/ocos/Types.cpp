/*
 * Decides which type strings a signature may use and which values fit them, by comparing against a
 * few fixed names and taking a dotted name without spaces for a class. The two string types count
 * as known only once factory::detail::initStringDataTypes has run.
 */
#include "Types.hpp"

#include "Array.hpp"

#include "ocos/factory/Marshal.hpp"
#include "ocos/factory/Members.hpp"

namespace ocos::detail {

namespace {
constexpr const char* stringScalar = "OcosFactoryString scalar";
constexpr const char* stringVector = "OcosFactoryString vector";

// A character array with a NUL; read in place, since a payload may be large.
bool holdsNul(const oxArray* value) {
    return oxIsChar(value) && value->text.find(u'\0') != ustring::npos;
}
}  // namespace

// "pkg.Class" passes; "Class", ".Class" and "double scalar" do not. The dot is searched for first,
// so front() and back() are not reached for an empty string.
bool isClassTypeName(const std::string& type) {
    return type.find('.') != std::string::npos && type.find(' ') == std::string::npos &&
           type.front() != '.' && type.back() != '.';
}

bool isKnownInputType(const std::string& type) {
    if (type == "char" || type == "double scalar" || type == "uint64 scalar") {
        return true;
    }
    if (type == stringScalar || type == stringVector) {
        return factory::detail::stringDataTypesInitialized();
    }
    return isClassTypeName(type);
}

bool isKnownResultType(const std::string& type) {
    return type == "void" || isKnownInputType(type);
}

bool acceptsValue(const std::string& type, const oxArray* value) {
    if (value == nullptr) {
        return false;
    }
    if (type == "char")
        return oxIsChar(value) && !holdsNul(value);
    if (type == "double scalar")
        return oxIsDoubleScalar(value);
    if (type == "uint64 scalar")
        return oxIsUint64Scalar(value);
    // Unlike "char", this type also takes a character array that contains a NUL.
    if (type == stringScalar)
        return oxIsChar(value) || oxIsStringScalar(value);
    if (type == stringVector)
        return factory::isStringVector(value);
    if (isClassTypeName(type))
        return oxIsHandle(value);
    return false;
}

std::string describeValue(const oxArray* value) {
    if (value == nullptr) {
        return "nothing";
    }
    // Tested before the class name is asked for; otherwise the error would name only the class and
    // hide why the value was refused.
    if (holdsNul(value)) {
        return "char with a NUL character";
    }
    return oxGetClassName(value);
}

}  // namespace ocos::detail

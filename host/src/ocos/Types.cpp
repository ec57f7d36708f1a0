#include "Types.hpp"

#include "ocos/factory/Marshal.hpp"
#include "ocos/factory/Members.hpp"

namespace ocos::detail {

namespace {
constexpr const char* stringScalar = "OcosFactoryString scalar";
constexpr const char* stringVector = "OcosFactoryString vector";
}  // namespace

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
        return oxIsChar(value);
    if (type == "double scalar")
        return oxIsDoubleScalar(value);
    if (type == "uint64 scalar")
        return oxIsUint64Scalar(value);
    if (type == stringScalar)
        return oxIsChar(value) || oxIsStringScalar(value);
    if (type == stringVector)
        return factory::isStringVector(value);
    if (isClassTypeName(type))
        return oxIsHandle(value);
    return false;
}

}  // namespace ocos::detail

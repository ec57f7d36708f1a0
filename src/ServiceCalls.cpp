#include "ServiceCalls.hpp"

#include <cmath>

#include "alm/ProjectExceptions.hpp"
#include "fl/i18n/Unicode.hpp"
#include "foundation/core/except/Exception.hpp"

namespace dashboard::service_calls {

namespace {

using alm::JsonType;
using foundation::core::except::Exception;

// The member `key` of a call's argument object.
const JsonType& argumentMember(const JsonType& args, const char* key) {
    const auto found = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || found == args.end()) {
        throw Exception<alm::project_except::InvalidServiceArgument>(
            alm::project_except::InvalidServiceArgument(key));
    }
    return *found;
}

// Conversions of one argument value; type errors are the JSON library's own (302).
template <class T>
T convertArgument(const JsonType& value, const char* key);

template <>
std::string convertArgument<std::string>(const JsonType& value, const char* /*key*/) {
    return value.get<std::string>();
}

template <>
ustring convertArgument<ustring>(const JsonType& value, const char* /*key*/) {
    return fl::i18n::utf8_to_ustring(value.get<std::string>());
}

template <>
std::uint64_t convertArgument<std::uint64_t>(const JsonType& value, const char* key) {
    if (!value.is_number_float()) {
        // Integers keep their 64 bits (a negative one wraps); other types raise type error 302.
        return value.get<std::uint64_t>();
    }
    // A floating value is truncated toward zero. Converting a double outside the target's
    // range is undefined, so such values are refused; negative ones wrap like integers.
    const double truncated = std::trunc(value.get<double>());
    if (!(truncated >= -9223372036854775808.0 && truncated < 18446744073709551616.0)) {
        throw Exception<alm::project_except::InvalidServiceArgumentValue>(
            alm::project_except::InvalidServiceArgumentValue(key, "number out of range"));
    }
    if (truncated < 0) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(truncated));
    }
    return static_cast<std::uint64_t>(truncated);
}

template <>
std::vector<std::string> convertArgument<std::vector<std::string>>(const JsonType& value,
                                                                   const char* /*key*/) {
    return value.get<std::vector<std::string>>();
}

}  // namespace

template <class T>
T readArgument(const JsonType& args, const char* key) {
    return convertArgument<T>(argumentMember(args, key), key);
}

template std::string readArgument<std::string>(const JsonType&, const char*);
template ustring readArgument<ustring>(const JsonType&, const char*);
template std::uint64_t readArgument<std::uint64_t>(const JsonType&, const char*);
template std::vector<std::string> readArgument<std::vector<std::string>>(const JsonType&,
                                                                         const char*);

JsonType utf8Result(const ustring& text) {
    return fl::i18n::ustring_to_utf8(text);
}

JsonType utf8Result(const std::vector<ustring>& texts) {
    JsonType array = JsonType::array();
    for (const ustring& text : texts) {
        array.push_back(fl::i18n::ustring_to_utf8(text));
    }
    return array;
}

}  // namespace dashboard::service_calls

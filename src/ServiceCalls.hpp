#pragma once

// The one binder for the module's own service calls: reading named arguments, converting
// results, and a table from call name to the function that answers it.
//
// Both of the module's service connectors ("UIService", "UIConfigurationService") answer
// through a ServiceCallTable, so that one wrong argument gives one text whichever service is
// called. Each row names a member function (or a static function) and the argument keys of
// its parameters, in parameter order. A call reads its arguments from the last key to the
// first, so a call missing several names the last one first; the first failure ends the
// reading and nothing runs. The reply is {"result": <converted result>}; an unknown call name
// answers JSON null.
//
// Threads: a table is built once and only read afterwards, so lookups are safe on any thread;
// a call runs on the calling thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alm/JsonType.hpp"
#include "fl/ustring.hpp"

namespace dashboard {

namespace service_calls {

// The member `key` of a call's argument object, converted to T (std::string, ustring,
// std::uint64_t or a list of std::string). Throws InvalidServiceArgument naming `key` when the
// arguments are not an object or lack the member, and the JSON library's type error 302 for a
// value of the wrong type. A floating value read as std::uint64_t is truncated toward zero and
// a negative integer wraps; a floating value outside the 64-bit range is refused with
// InvalidServiceArgumentValue.
template <class T>
T readArgument(const alm::JsonType& args, const char* key);

// Texts as UTF-8 JSON.
alm::JsonType utf8Result(const ustring& text);
alm::JsonType utf8Result(const std::vector<ustring>& texts);

// A call's result as reply JSON: JSON as it is, bool and text as JSON values, ustring and
// lists of ustring as UTF-8, any type with a to_json() member through it.
template <class R>
alm::JsonType toResult(R&& value) {
    using Value = std::decay_t<R>;
    if constexpr (std::is_same_v<Value, ustring> || std::is_same_v<Value, std::vector<ustring>>) {
        return utf8Result(value);
    } else if constexpr (requires { value.to_json(); }) {
        return value.to_json();
    } else {
        return alm::JsonType(std::forward<R>(value));
    }
}

namespace detail {

template <class F>
struct Signature;
template <class R, class C, class... P>
struct Signature<R (C::*)(P...)> {
    using Result = R;
    using Parameters = std::tuple<std::decay_t<P>...>;
    static constexpr bool isMember = true;
};
template <class R, class C, class... P>
struct Signature<R (C::*)(P...) const> : Signature<R (C::*)(P...)> {};
template <class R, class... P>
struct Signature<R (*)(P...)> {
    using Result = R;
    using Parameters = std::tuple<std::decay_t<P>...>;
    static constexpr bool isMember = false;
};

// Reads every parameter (last key first), then calls `callable` with them.
template <class Service, class Callable, std::size_t... I>
alm::JsonType callWithArguments(Service& service, Callable callable, const alm::JsonType& args,
                                const std::array<const char*, sizeof...(I)>& keys,
                                std::index_sequence<I...> /*indices*/) {
    using Traits = Signature<Callable>;
    using Parameters = typename Traits::Parameters;
    constexpr std::size_t count = sizeof...(I);
    std::tuple<std::optional<std::tuple_element_t<I, Parameters>>...> values;
    (std::get<count - 1 - I>(values).emplace(
         readArgument<std::tuple_element_t<count - 1 - I, Parameters>>(args, keys[count - 1 - I])),
     ...);
    const auto run = [&]() -> decltype(auto) {
        if constexpr (Traits::isMember) {
            return std::invoke(callable, service, std::move(*std::get<I>(values))...);
        } else {
            return std::invoke(callable, std::move(*std::get<I>(values))...);
        }
    };
    alm::JsonType reply = alm::JsonType::object();
    if constexpr (std::is_void_v<typename Traits::Result>) {
        run();
        reply["result"] = nullptr;
    } else {
        reply["result"] = toResult(run());
    }
    return reply;
}

}  // namespace detail

}  // namespace service_calls

template <class Service>
class ServiceCallTable {
  public:
    using Handler = std::function<alm::JsonType(Service&, const alm::JsonType&)>;
    using Row = std::pair<const std::string, Handler>;

    ServiceCallTable(std::initializer_list<Row> rows) : calls_(rows) {}

    // A row for `callable` (a member function of Service, or a static function) whose
    // parameters are read from `keys`, one key per parameter.
    template <class Callable, std::size_t N>
    static Row row(std::string name, Callable callable, const char* const (&keys)[N]) {
        using Parameters = typename service_calls::detail::Signature<Callable>::Parameters;
        static_assert(std::tuple_size_v<Parameters> == N, "one key per parameter");
        std::array<const char*, N> keyArray;
        std::copy(std::begin(keys), std::end(keys), keyArray.begin());
        return {std::move(name), [callable, keyArray](Service& service, const alm::JsonType& args) {
                    return service_calls::detail::callWithArguments(
                        service, callable, args, keyArray, std::make_index_sequence<N>{});
                }};
    }

    // The reply of call `name`, or null when the table has no such call.
    alm::JsonType call(Service& service, const std::string& name, const alm::JsonType& args) const {
        const auto found = calls_.find(name);
        if (found == calls_.end()) {
            return nullptr;
        }
        return found->second(service, args);
    }

  private:
    const std::unordered_map<std::string, Handler> calls_;
};

}  // namespace dashboard

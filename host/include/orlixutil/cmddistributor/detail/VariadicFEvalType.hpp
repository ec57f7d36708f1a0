#pragma once

#include <tuple>

// Tag naming the input types of a function-call request: FEvalCmdRequest<VariadicFEvalType<
// std::tuple<std::string>>, void> is a request with one text input and no result.
namespace orlixutil::cmddistributor::detail {

template <class Tuple>
struct VariadicFEvalType;

template <class... Args>
struct VariadicFEvalType<std::tuple<Args...>> {
    using Inputs = std::tuple<Args...>;
};

}  // namespace orlixutil::cmddistributor::detail

#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "matrix/CharArray.hpp"

// The invocation payload of a function-call request: the function's name, its inputs already
// converted to host arrays, and the number of outputs asked for. Immutable once built; read by
// the command distributor on the main thread.
namespace cmddistributor {

class FEvalIIP {
  public:
    FEvalIIP(std::string functionName, std::vector<matrix::CharArray> inputs,
             std::size_t outputCount)
        : functionName_(std::move(functionName))
        , inputs_(std::move(inputs))
        , outputCount_(outputCount) {}

    const std::string& functionName() const { return functionName_; }
    const std::vector<matrix::CharArray>& inputs() const { return inputs_; }
    std::size_t outputCount() const { return outputCount_; }

  private:
    std::string functionName_;
    std::vector<matrix::CharArray> inputs_;
    std::size_t outputCount_;
};

}  // namespace cmddistributor

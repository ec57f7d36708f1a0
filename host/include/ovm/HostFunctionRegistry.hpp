#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/CharArray.hpp"
#include "orlixutil/io/Sink.hpp"

// Host functions by name, as the command distributor calls them.
//
// The program defines them from its scripts, tests from C++. define, undefine and find may be
// called from any thread; the registry's lock is not held while a function runs, so a function
// may define or undefine functions (itself included). Functions are called on the main thread.
namespace ovm {

// What a running host function gets: its inputs and where its output goes.
class HostCall {
  public:
    HostCall(std::string functionName, const std::vector<matrix::CharArray>& inputs,
             std::size_t outputCount, orlixutil::io::SinkPtr out, orlixutil::io::SinkPtr err)
        : functionName_(std::move(functionName))
        , inputs_(inputs)
        , outputCount_(outputCount)
        , out_(std::move(out))
        , err_(std::move(err)) {}

    const std::string& functionName() const { return functionName_; }
    const std::vector<matrix::CharArray>& inputs() const { return inputs_; }
    std::size_t outputCount() const { return outputCount_; }

    // Write to the request's output and error sinks; dropped when the request has none.
    void writeOut(std::string_view text) const;
    void writeErr(std::string_view text) const;

  private:
    std::string functionName_;
    const std::vector<matrix::CharArray>& inputs_;
    std::size_t outputCount_;
    orlixutil::io::SinkPtr out_;
    orlixutil::io::SinkPtr err_;
};

// A host function may throw: a cmddistributor::RuntimeException passes to the caller as it is,
// any other exception becomes one with the exception's message.
using HostFunction = std::function<void(const HostCall&)>;

class HostFunctionRegistry {
  public:
    // Defines or replaces `name`. Throws std::invalid_argument for an empty name or function.
    void define(const std::string& name, HostFunction function);
    // Returns whether `name` was defined.
    bool undefine(const std::string& name);
    // The function of `name`, or an empty function when none is defined.
    HostFunction find(const std::string& name) const;
    bool isDefined(const std::string& name) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, HostFunction, std::less<>> functions_;
};

}  // namespace ovm

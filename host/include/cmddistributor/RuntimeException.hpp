#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/core/except/IException.hpp"

// The error a host function call ends with: raised by the function, or made by the command
// distributor when the call could not run. It travels inside the call's future (see
// CmdDistributor) and is thrown to whoever calls get() on it. A value type, safe to copy
// between threads.
namespace cmddistributor {

// Execution status of a failed call.
namespace status {
inline constexpr int FunctionFailed = 1;  // the host function ran and raised an error
inline constexpr int NotRun = 2;          // the call never ran: no distributor, unknown
                                          // function, host stopped
}  // namespace status

struct StackFrame {
    std::string function;
    std::string file;
    int line = 0;

    friend bool operator==(const StackFrame&, const StackFrame&) = default;
};

class RuntimeException : public std::runtime_error, public foundation::core::except::IException {
  public:
    // `identifier` names the kind of error (may be empty); `report` is the full text as a
    // console would show it (may be empty); `stack` lists the frames innermost first.
    RuntimeException(int executionStatus, const std::string& message, std::string identifier = {},
                     std::string report = {}, std::vector<StackFrame> stack = {});

    const char* what() const noexcept override { return std::runtime_error::what(); }

    int getExecutionStatus() const { return status_; }
    std::string getMessage() const { return what(); }
    const std::string& getIdentifier() const { return identifier_; }
    const std::string& getReport() const { return report_; }
    const std::vector<StackFrame>& getStack() const { return stack_; }

  private:
    int status_;
    std::string identifier_;
    std::string report_;
    std::vector<StackFrame> stack_;
};

}  // namespace cmddistributor

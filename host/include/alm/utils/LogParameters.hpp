#pragma once

#include <memory>
#include <vector>

#include "alm/utils/LogLevel.hpp"

// The fixed parts of one log record, handed by value from a logger to the configuration and
// by const reference to every destination. The texts are borrowed: they stay valid for the
// duration of the call that delivers the record, no longer.
namespace alm::utils {

// An object the host attaches to a logger when it is constructed, owned by the logger and
// passed through to destinations with each record. The stand-in host attaches none.
class LoggerItem {
  public:
    virtual ~LoggerItem() = default;
};

using LoggerItems = std::vector<std::unique_ptr<LoggerItem>>;

struct LogParameters {
    LogLevel level;
    const char* domain;         // the logger's domain
    const char* function;       // the caller's full signature, or ""
    int line;                   // the caller's source line, or 0
    const char* messageFormat;  // "{N}" stands for positional argument N
    const LoggerItems& items;   // the logger's item list
};

}  // namespace alm::utils

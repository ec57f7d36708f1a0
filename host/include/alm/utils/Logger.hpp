#pragma once

#include <string>

#include "alm/utils/LogLevel.hpp"
#include "alm/utils/LogParameters.hpp"

// One named source of log records (a "domain"), owned by the object that writes them.
//
// The host defines construction and isEnabled(); the log<>() and info<>() templates are
// declared here and defined by the code that writes records (the module includes its own
// definitions), so that argument conversion is compiled where the argument types are known.
//
// Threads: a Logger may be used from any thread. log<>() and info<>() only read the logger
// and hand the record to the process-wide LoggerConfig, which serialises delivery.
namespace alm::utils {

class Logger {
  public:
    // `alwaysEnabled`: a logger made with true writes even when its domain is switched off in
    // the configuration (for sources that must never be silenced). Ordinary loggers pass
    // false.
    Logger(const std::string& domain, bool alwaysEnabled);
    ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // True when a logging configuration exists and this logger's domain is not switched off
    // in it (LoggerConfig::setDomainEnabled), or the logger is always enabled. Whether
    // logging has been initialised, and which destinations take a record, is decided later,
    // by LoggerConfig::output and the destinations' filters.
    bool isEnabled() const;

    const std::string& domain() const noexcept { return domain_; }
    const LoggerItems& items() const noexcept { return items_; }

    template <typename... Args>
    void log(const char* function, int line, LogLevel level, const char* messageFormat,
             Args... args) const;

    template <typename... Args>
    void info(const char* function, int line, const char* messageFormat, Args... args) const;

  private:
    std::string domain_;
    bool alwaysEnabled_;
    LoggerItems items_;
};

}  // namespace alm::utils

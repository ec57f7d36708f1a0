#pragma once

#include <cstdint>

// Levels of log records. A 32-bit value: records may carry values outside 1..5 (a caller's
// cast, a level read from elsewhere), and every part of the logging path must accept them.
namespace alm::utils {

enum class LogLevel : std::int32_t {
    DEBUG = 1,
    INFO = 2,
    WARN = 3,
    ERROR = 4,
    FATAL = 5,
};

}  // namespace alm::utils

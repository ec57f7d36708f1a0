#pragma once

#include "alm/utils/LogLevel.hpp"

namespace alm::utils::detail {

// The host's own level names, for records the host writes.
inline const char* levelText(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG:
            return "DEBUG";
        case LogLevel::INFO:
            return "INFO";
        case LogLevel::WARN:
            return "WARN";
        case LogLevel::ERROR:
            return "ERROR";
        case LogLevel::FATAL:
            return "FATAL";
    }
    return "NONE";
}

}  // namespace alm::utils::detail

/*
 * Translates log levels to text for each record LoggerConfig::output() writes, and names back to
 * levels; a new level needs an entry in both.
 */
#include "logging/Logging.hpp"

namespace dashboard {

const char* levelToString(alm::utils::LogLevel level) noexcept {
    using alm::utils::LogLevel;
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
    // Catches values matching no case, since output() builds a std::string from the result and a
    // null would be undefined behaviour.
    return "NONE";
}

// Being const, it has no operator[]; look names up with find().
const std::unordered_map<std::string, alm::utils::LogLevel> logLevelsByName{
    {"DEBUG", alm::utils::LogLevel::DEBUG}, {"INFO", alm::utils::LogLevel::INFO},
    {"WARN", alm::utils::LogLevel::WARN},   {"ERROR", alm::utils::LogLevel::ERROR},
    {"FATAL", alm::utils::LogLevel::FATAL},
};

}  // namespace dashboard

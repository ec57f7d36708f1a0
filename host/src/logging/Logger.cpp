/*
 * Ties a domain name to the shared configuration; without one, logging is off even for an always
 * enabled logger.
 */
#include "alm/utils/Logger.hpp"

#include "alm/utils/LoggerConfig.hpp"

namespace alm::utils {

Logger::Logger(const std::string& domain, bool alwaysEnabled)
    : domain_(domain), alwaysEnabled_(alwaysEnabled) {}

Logger::~Logger() = default;

bool Logger::isEnabled() const {
    const LoggerConfig* config = LoggerConfig::get();
    return config != nullptr && (alwaysEnabled_ || config->isDomainEnabled(domain_));
}

}  // namespace alm::utils

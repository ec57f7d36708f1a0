// Host errors go to the configured log destinations as ERROR records once logging is
// initialised, and to standard error before that (or if delivery itself fails).
#include "HostLog.hpp"

#include <cstdio>
#include <string>

#include "alm/utils/LoggerConfig.hpp"

namespace orlix::host::detail {

namespace {

void writeToStderr(std::string_view domain, std::string_view text) noexcept {
    std::fprintf(stderr, "orlix host [%.*s]: %.*s\n", static_cast<int>(domain.size()),
                 domain.data(), static_cast<int>(text.size()), text.data());
}

}  // namespace

void logHostError(std::string_view domain, std::string_view text) noexcept {
    using alm::utils::LoggerConfig;
    try {
        if (LoggerConfig* config = LoggerConfig::get()) {
            static const alm::utils::LoggerItems noItems;
            const std::string domainText(domain);
            // The text is an argument, not the format: host errors quote outside text (a
            // handler's exception message), whose braces must never be read as placeholders.
            const alm::utils::LogParameters parameters{
                alm::utils::LogLevel::ERROR, domainText.c_str(), "", 0, "{0}", noItems};
            if (config->outputTexts(parameters, {std::string(text)})) {
                return;
            }
        }
    } catch (...) {
        // A failing destination must not hide the error: fall through to stderr.
    }
    writeToStderr(domain, text);
}

}  // namespace orlix::host::detail

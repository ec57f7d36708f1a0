/*
 * Writes serve's own messages either as records of the host log or as plain lines on the given
 * stream. The public methods only pick a level; say() chooses the route, and falls back to the
 * plain line when the host log is absent or does not take the record.
 */
#include "StatusLines.hpp"

#include <ostream>
#include <string>

#include "alm/utils/LoggerConfig.hpp"

namespace orlix::program {

void StatusLines::info(std::string_view text) const {
    say(Level::Info, text);
}

void StatusLines::warning(std::string_view text) const {
    say(Level::Warning, text);
}

void StatusLines::error(std::string_view text) const {
    say(Level::Error, text);
}

void StatusLines::say(Level level, std::string_view text) const {
    if (format_ == LogFormat::Json) {
        if (auto* config = alm::utils::LoggerConfig::get()) {
            static const alm::utils::LoggerItems noItems;
            const auto hostLevel = level == Level::Error     ? alm::utils::LogLevel::ERROR
                                   : level == Level::Warning ? alm::utils::LogLevel::WARN
                                                             : alm::utils::LogLevel::INFO;
            // The text is an argument, never the format: it may quote a file name.
            const alm::utils::LogParameters parameters{hostLevel, "orlix", "", 0, "{0}", noItems};
            // A false result goes on to the plain line below, so the message is still shown.
            if (config->outputTexts(parameters, {std::string(text)})) {
                return;
            }
        }
    }
    // Only a warning is marked in the text; std::endl flushes, so the line appears at once.
    err_ << "orlix: " << (level == Level::Warning ? "warning: " : "") << text << std::endl;
}

}  // namespace orlix::program

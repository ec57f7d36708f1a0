#include "bridge/BridgeLog.hpp"

#include <cstdio>
#include <string>

#include "alm/utils/LoggerConfig.hpp"

namespace orlix::bridge {

namespace {

constexpr const char* kDomain = "orlix.bridge";

bool deliver(alm::utils::LogLevel level, std::string_view text) noexcept {
    try {
        if (auto* config = alm::utils::LoggerConfig::get()) {
            static const alm::utils::LoggerItems noItems;
            // The text is an argument, never the format: it may quote what a browser sent.
            const alm::utils::LogParameters parameters{level, kDomain, "", 0, "{0}", noItems};
            return config->outputTexts(parameters, {std::string(text)});
        }
    } catch (...) {
        // A failing destination must not take the server down.
    }
    return false;
}

}  // namespace

void logBridgeError(std::string_view text) noexcept {
    if (!deliver(alm::utils::LogLevel::ERROR, text)) {
        std::fprintf(stderr, "orlix bridge: %.*s\n", static_cast<int>(text.size()), text.data());
    }
}

void logBridgeWarning(std::string_view text) noexcept {
    deliver(alm::utils::LogLevel::WARN, text);
}

void logBridgeInfo(std::string_view text) noexcept {
    deliver(alm::utils::LogLevel::INFO, text);
}

void logBridgeDebug(std::string_view text) noexcept {
    deliver(alm::utils::LogLevel::DEBUG, text);
}

}  // namespace orlix::bridge

#pragma once

// The bridge's records in the host log (domain "orlix.bridge"). Errors go to standard error
// while logging is not initialised, so that none is lost; other records are dropped then.
// Never pass a secret (the token) to these. Safe on any thread; never throw.

#include <string_view>

namespace orlix::bridge {

void logBridgeError(std::string_view text) noexcept;
void logBridgeWarning(std::string_view text) noexcept;
void logBridgeInfo(std::string_view text) noexcept;
void logBridgeDebug(std::string_view text) noexcept;

}  // namespace orlix::bridge

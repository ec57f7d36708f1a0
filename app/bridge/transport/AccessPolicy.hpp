#pragma once

// The checks that keep other web sites and other hosts' pages away from the server, and
// browsers inside their channels. Pure functions, safe on any thread.

#include <cstdint>
#include <string_view>

namespace orlix::bridge {

// Compares in time that depends only on the lengths, so that a token cannot be guessed byte
// by byte from response times.
bool constantTimeEquals(std::string_view a, std::string_view b) noexcept;

// The Host header names this server: "127.0.0.1:PORT" or "localhost:PORT" (the name case-
// insensitively). Anything else may be a rebound DNS name of another site.
bool isAllowedHost(std::string_view host, std::uint16_t port) noexcept;

// The Origin header is this server's own: "http://127.0.0.1:PORT" or "http://localhost:PORT".
bool isAllowedOrigin(std::string_view origin, std::uint16_t port) noexcept;

// A concrete channel name: "/" then non-empty segments of printable ASCII, no wildcard.
bool isValidChannel(std::string_view channel) noexcept;

// Browsers subscribe only under "/DashboardUiService/" and publish only on its front-end
// event channel.
bool mayBrowserSubscribe(std::string_view channel) noexcept;
bool mayBrowserPublish(std::string_view channel) noexcept;

}  // namespace orlix::bridge

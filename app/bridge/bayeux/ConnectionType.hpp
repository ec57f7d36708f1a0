#pragma once

// The Bayeux connection types the server offers, and their names on the wire.

#include <cstdint>
#include <string_view>

namespace orlix::bridge {

enum class ConnectionType : std::uint8_t { WebSocket, LongPolling };

constexpr std::string_view nameOf(ConnectionType type) {
    return type == ConnectionType::WebSocket ? "websocket" : "long-polling";
}

// What a handshake reply lists. Callback-polling is not offered: it answers with script that
// runs in whatever page asked, so another site's page could read the replies.
constexpr std::string_view kSupportedConnectionTypes = R"(["long-polling","websocket"])";

}  // namespace orlix::bridge

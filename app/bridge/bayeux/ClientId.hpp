#pragma once

// A page's Bayeux clientId. Whoever presents it may take up its session while no socket holds
// it (a long-polling request, a new transport, a reconnect after a drop), so it is a
// credential: 128 bits from the operating system's random source, as 32 lower-case hex digits,
// never logged or shown (ClientTag.hpp names a client in the log). Safe on any thread.

#include <string>

namespace orlix::bridge {

// Throws std::system_error when the random source fails, rather than make a weaker id.
std::string newClientId();

}  // namespace orlix::bridge

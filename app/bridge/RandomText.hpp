#pragma once

#include <cstddef>
#include <string>

namespace orlix::bridge {

// `bytes` bytes from the system's random source, as lower-case hex. Access tokens, clientIds and
// session names must not be guessable, so this reads getrandom(2) and throws std::system_error when
// it cannot, rather than falling back to a weaker source.
std::string randomHex(std::size_t bytes);

}  // namespace orlix::bridge

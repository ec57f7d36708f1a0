#pragma once

// How the log names a page's Bayeux client: never by its clientId, which is what a socket
// presents to take the session over, but by a short digest of it (8 hex digits, 32 bits of its
// FNV-1a hash: the id's 128 random bits cannot be had from them), the same in every line, so
// that lines about one page can be told together. Safe on any thread.

#include <string>
#include <string_view>

namespace orlix::bridge {

// "#1a2b3c4d" for `clientId`.
std::string clientTag(std::string_view clientId);

}  // namespace orlix::bridge

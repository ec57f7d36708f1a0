#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orlix::program {

// `text` with every byte other than the unreserved characters (letters, digits, "-._~") and
// those in `keep` percent-encoded.
std::string percentEncoded(std::string_view text, std::string_view keep = "");

// The link that opens the dashboard page of a server on 127.0.0.1.
std::string dashboardUrl(std::uint16_t port, std::string_view session, std::string_view token);

}  // namespace orlix::program

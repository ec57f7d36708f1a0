#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orlix::program {

// `text` with every byte other than the unreserved characters (letters, digits, "-._~") and
// those in `keep` percent-encoded.
std::string percentEncoded(std::string_view text, std::string_view keep = "");

// How a link names a server listening on `address` (an IPv4 or IPv6 address): an IPv6
// address in brackets (its zone percent-encoded), and 127.0.0.1 for a wildcard, which listens
// on loopback too and names no one address.
std::string linkHost(std::string_view address);

// The link ("http" or "https" `scheme`) that opens the dashboard page of a server listening
// on `address` under `basePath` ("/", or "/tools/dash/").
std::string dashboardUrl(std::string_view scheme, std::string_view address, std::uint16_t port,
                         std::string_view basePath, std::string_view session,
                         std::string_view token);

}  // namespace orlix::program

/*
 * Builds the link a browser opens: dashboardUrl sets linkHost's spelling of the address between
 * scheme and port, and percent-encodes session and token so that a '&' or '#' in one can't end its
 * field early.
 */
#include "UrlText.hpp"

#include <boost/asio/ip/address.hpp>

namespace orlix::program {

std::string percentEncoded(std::string_view text, std::string_view keep) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        // Unsigned, so that a byte from 0x80 up shifts to a digit index of 8 to 15 and not to a
        // negative one.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved || keep.find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0xF];
        }
    }
    return encoded;
}

std::string linkHost(std::string_view address) {
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(std::string(address), error);
    // Text that doesn't parse as an address gets the loopback name too.
    if (error || parsed.is_unspecified()) {
        return "127.0.0.1";
    }
    if (parsed.is_v4()) {
        return parsed.to_string();
    }
    // Colons are kept and the zone's '%' becomes %25: fe80::1%eth0 gives [fe80::1%25eth0].
    return "[" + percentEncoded(parsed.to_string(), ":") + "]";
}

std::string dashboardUrl(std::string_view scheme, std::string_view address, std::uint16_t port,
                         std::string_view basePath, std::string_view session,
                         std::string_view token) {
    return std::string(scheme) + "://" + linkHost(address) + ":" + std::to_string(port) +
           std::string(basePath) + "?session=" + percentEncoded(session) +
           "&token=" + percentEncoded(token);
}

}  // namespace orlix::program

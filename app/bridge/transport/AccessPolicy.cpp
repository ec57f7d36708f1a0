#include "bridge/transport/AccessPolicy.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "bridge/BridgeSettings.hpp"

namespace orlix::bridge {

namespace {

using Authority = AccessPolicy::Authority;
using Origin = AccessPolicy::Origin;

// Longer than any DNS name (253) or IPv6 literal in brackets.
constexpr std::size_t kLongestName = 255;

// Names and schemes are lowered before they are compared, so case makes no difference. The lambda
// takes unsigned char because std::tolower is undefined for negative values.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool isNameCharacter(char c) noexcept {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

bool isAddressCharacter(char c) noexcept {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

// 1 to 65535 in decimal, without a leading zero: anything else is no port a client writes.
std::optional<std::uint16_t> parsePort(std::string_view text) noexcept {
    // Five digits at most keep the sum below 100000, so it cannot overflow; "65536" gets through
    // here and fails the range test at the end. "0" and "080" both fail on the leading zero.
    if (text.empty() || text.size() > 5 || text.front() == '0') {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// "name[:port]" as a Host header writes it: a name of letters, digits, '-', '.', '_', or an
// IPv6 address in brackets. No user part, no zone, nothing after the port.
std::optional<Authority> parseAuthority(std::string_view text) {
    std::string_view name;
    std::string_view rest;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // A close at 1 is "[]", brackets with no address in them.
        if (close == std::string_view::npos || close == 1) {
            return std::nullopt;
        }
        name = text.substr(0, close + 1);
        // Only the characters between the brackets are checked here; parseHostPattern() also has a
        // configured address parsed as IPv6.
        if (!std::all_of(name.begin() + 1, name.end() - 1, isAddressCharacter)) {
            return std::nullopt;
        }
        rest = text.substr(close + 1);
    } else {
        // An IPv6 address without brackets fails: "::1" gives an empty name, and "fe80::1" gives
        // the name "fe80" with ":1" as its port, which is no number.
        const auto colon = text.find(':');
        name = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), isNameCharacter)) {
            return std::nullopt;
        }
    }
    if (name.size() > kLongestName) {
        return std::nullopt;
    }
    Authority authority{lowered(name), std::nullopt};
    if (rest.empty()) {
        return authority;
    }
    if (rest.front() != ':') {
        return std::nullopt;
    }
    // A colon must be followed by a valid port, so "localhost:" is refused and not read as a name
    // without a port.
    authority.port = parsePort(rest.substr(1));
    if (!authority.port) {
        return std::nullopt;
    }
    return authority;
}

// "scheme://name[:port]", the scheme http or https, as a browser serialises an origin.
std::optional<Origin> parseOrigin(std::string_view text) {
    // The origin "null" has no separator and is refused. So is an origin with a path or a trailing
    // slash, since '/' is allowed neither in a name nor in a port.
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    auto scheme = lowered(text.substr(0, separator));
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    auto authority = parseAuthority(text.substr(separator + 3));
    if (!authority) {
        return std::nullopt;
    }
    return Origin{std::move(scheme), std::move(*authority)};
}

std::uint16_t defaultPort(std::string_view scheme) noexcept {
    return scheme == "https" ? 443 : 80;
}

// Makes a written and an implied port comparable: "localhost" under https counts as port 443, the
// same as "localhost:443".
std::uint16_t effectivePort(const Authority& authority, std::string_view scheme) noexcept {
    return authority.port.value_or(defaultPort(scheme));
}

bool isIpv6Literal(const std::string& name) {
    if (name.size() < 2 || name.front() != '[') {
        return false;
    }
    boost::system::error_code error;
    // The error code overload reports a bad address without throwing. "[::1]" is passed on as
    // "::1".
    boost::asio::ip::make_address_v6(name.substr(1, name.size() - 2), error);
    return !error;
}

std::optional<Authority> parseHostPattern(std::string_view text) {
    auto authority = parseAuthority(text);
    if (!authority || (authority->name.front() == '[' && !isIpv6Literal(authority->name))) {
        return std::nullopt;
    }
    return authority;
}

// The name a client writes for the bound address; none for a wildcard, which every address of
// the machine reaches, so that it is no name of its own.
std::optional<std::string> boundName(const boost::asio::ip::address& bound) {
    if (bound.is_unspecified()) {
        return std::nullopt;
    }
    // The brackets are kept as part of the name because parseAuthority() keeps them too.
    return bound.is_v6() ? "[" + bound.to_string() + "]" : bound.to_string();
}

}  // namespace

AccessPolicy::AccessPolicy(const boost::asio::ip::address& bound, std::uint16_t port,
                           const std::vector<std::string>& allowedHosts,
                           const std::vector<std::string>& allowedOrigins)
    : ownHosts_{{"127.0.0.1", std::nullopt}, {"localhost", std::nullopt}, {"[::1]", std::nullopt}} {
    // The bound address is accepted with its own port only, while the three loopback names above
    // have no port and so match on any.
    if (const auto name = boundName(bound)) {
        ownHosts_.push_back({lowered(*name), port});
    }
    for (const auto& text : allowedHosts) {
        if (text == "*") {
            // The loop goes on after "*", so a malformed entry later in the list still throws.
            anyHost_ = true;
            continue;
        }
        auto pattern = parseHostPattern(text);
        if (!pattern) {
            throw std::invalid_argument(
                "an allowed host must be NAME or NAME:PORT (an IPv6 "
                "address in brackets), or *, not '" +
                printableExcerpt(text) + "'");
        }
        ownHosts_.push_back(std::move(*pattern));
    }
    for (const auto& text : allowedOrigins) {
        auto origin = parseOrigin(text);
        if (!origin) {
            throw std::invalid_argument(
                "an allowed origin must be http://NAME[:PORT] or https://NAME[:PORT], not '" +
                printableExcerpt(text) + "'");
        }
        allowedOrigins_.push_back(std::move(*origin));
    }
}

std::optional<AccessRefusal> AccessPolicy::check(std::string_view host,
                                                 std::optional<std::string_view> origin,
                                                 std::string_view scheme,
                                                 const ForwardedAddress& forwarded) const {
    const std::string_view browserScheme = forwarded.scheme ? *forwarded.scheme : scheme;
    if (!allowsHost(host, browserScheme)) {
        return AccessRefusal{AccessRefusal::Kind::Host, std::string(host)};
    }
    if (forwarded.host && !allowsHost(*forwarded.host, browserScheme)) {
        return AccessRefusal{AccessRefusal::Kind::Host, *forwarded.host};
    }
    const std::string_view browserHost = forwarded.host ? *forwarded.host : host;
    if (origin && !allowsOrigin(*origin, browserHost, browserScheme)) {
        return AccessRefusal{AccessRefusal::Kind::Origin, std::string(*origin)};
    }
    return std::nullopt;
}

bool AccessPolicy::allowsHost(std::string_view host, std::string_view scheme) const noexcept {
    if (anyHost_) {
        return true;
    }
    try {
        const auto authority = parseAuthority(host);
        return authority && matchesAllowedHost(*authority, scheme);
    } catch (...) {
        return false;  // out of memory: refusing is the safe answer
    }
}

bool AccessPolicy::allowsOrigin(std::string_view origin, std::string_view host,
                                std::string_view scheme) const noexcept {
    try {
        const auto parsed = parseOrigin(origin);
        if (!parsed) {
            return false;
        }
        // Ports are compared after defaults are filled in, so an https origin without a port
        // equals one that writes 443.
        const auto port = effectivePort(parsed->authority, parsed->scheme);
        const auto sameAs = [&](const Origin& other) {
            return parsed->scheme == other.scheme &&
                   parsed->authority.name == other.authority.name &&
                   port == effectivePort(other.authority, other.scheme);
        };
        if (std::any_of(allowedOrigins_.begin(), allowedOrigins_.end(), sameAs)) {
            return true;
        }
        // An origin that is not listed still passes when it is the request's own: the same scheme,
        // name and port as the host it was sent to.
        const auto own = parseAuthority(host);
        return own && sameAs(Origin{lowered(scheme), *own});
    } catch (...) {
        return false;
    }
}

bool AccessPolicy::matchesAllowedHost(const Authority& authority,
                                      std::string_view scheme) const noexcept {
    return std::any_of(ownHosts_.begin(), ownHosts_.end(), [&](const Authority& pattern) {
        // A pattern without a port matches any port. "localhost:443" matches a bare "localhost"
        // under https, but not under http, where the port counts as 80. Names are compared as
        // text, so another spelling of the same IPv6 address does not match.
        return pattern.name == authority.name &&
               (!pattern.port || *pattern.port == effectivePort(authority, scheme));
    });
}

// Uses the constructor's own parser, so both agree on which host entries are well formed.
bool AccessPolicy::isHostPattern(std::string_view text) noexcept {
    try {
        return text == "*" || parseHostPattern(text).has_value();
    } catch (...) {
        return false;
    }
}

// "*" is no origin here, just as the constructor takes it for hosts only.
bool AccessPolicy::isOriginText(std::string_view text) noexcept {
    try {
        return parseOrigin(text).has_value();
    } catch (...) {
        return false;
    }
}

bool constantTimeEquals(std::string_view a, std::string_view b) noexcept {
    // Walk the longer text in full so the time does not reveal where they differ.
    const std::size_t length = std::max(a.size(), b.size());
    // Starts at 1 for unequal lengths, because the shorter text is padded with zeros below and
    // would otherwise equal a longer one that ends in zero bytes.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Or-ing keeps a difference once found, whatever the later bytes are, so the loop needs no
        // early exit.
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

bool isValidChannel(std::string_view channel) noexcept {
    // The shortest valid channel is a slash and one character; "/" alone is refused.
    if (channel.size() < 2 || channel.size() > 512 || channel.front() != '/' ||
        channel.back() == '/') {
        return false;
    }
    char previous = '\0';
    for (const char c : channel) {
        const auto u = static_cast<unsigned char>(c);
        // Refuses spaces, control characters and bytes outside ASCII, as well as '*', which is a
        // wildcard in Bayeux subscriptions, and the empty segment in "/a//b".
        if (u <= 0x20 || u >= 0x7f || c == '*' || (c == '/' && previous == '/')) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool mayBrowserSubscribe(std::string_view channel) noexcept {
    const std::string_view prefix = kChannelPrefix;
    return isValidChannel(channel) && channel.size() > prefix.size() &&
           channel.substr(0, prefix.size()) == prefix;
}

bool mayBrowserPublish(std::string_view channel) noexcept {
    return channel == kPublishChannel;
}

}  // namespace orlix::bridge

#include "bridge/transport/AccessPolicy.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "bridge/BayeuxServer.hpp"

namespace orlix::bridge {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// "NAME:PORT" with NAME one of ours and PORT exactly the decimal port.
bool isOwnAuthority(std::string_view authority, std::uint16_t port) noexcept {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const auto name = authority.substr(0, colon);
    if (authority.substr(colon + 1) != std::to_string(port)) {
        return false;
    }
    return name == "127.0.0.1" || equalsIgnoringCase(name, "localhost");
}

}  // namespace

bool constantTimeEquals(std::string_view a, std::string_view b) noexcept {
    // Walk the longer text in full so the time does not reveal where they differ.
    const std::size_t length = std::max(a.size(), b.size());
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

bool isAllowedHost(std::string_view host, std::uint16_t port) noexcept {
    return isOwnAuthority(host, port);
}

bool isAllowedOrigin(std::string_view origin, std::uint16_t port) noexcept {
    constexpr std::string_view scheme = "http://";
    return origin.substr(0, scheme.size()) == scheme &&
           isOwnAuthority(origin.substr(scheme.size()), port);
}

bool isValidChannel(std::string_view channel) noexcept {
    if (channel.size() < 2 || channel.size() > 512 || channel.front() != '/' ||
        channel.back() == '/') {
        return false;
    }
    char previous = '\0';
    for (const char c : channel) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '*' || (c == '/' && previous == '/')) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool mayBrowserSubscribe(std::string_view channel) noexcept {
    const std::string_view prefix = BayeuxServer::kChannelPrefix;
    return isValidChannel(channel) && channel.size() > prefix.size() &&
           channel.substr(0, prefix.size()) == prefix;
}

bool mayBrowserPublish(std::string_view channel) noexcept {
    return channel == BayeuxServer::kPublishChannel;
}

}  // namespace orlix::bridge

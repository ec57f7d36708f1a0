#include "bridge/transport/ClientAddress.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace orlix::bridge {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<asio::ip::address> addressIn(std::string_view text) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(std::string(text), error);
    if (error) {
        return std::nullopt;
    }
    return canonicalAddress(address);
}

// The entry the proxy appended: the last of the last field (repeated fields join as one list).
std::string_view lastForwardedEntry(const http::request<http::string_body>& request) {
    std::string_view last;
    const auto [first, end] = request.equal_range("X-Forwarded-For");
    for (auto field = first; field != end; ++field) {
        last = std::string_view(field->value().data(), field->value().size());
    }
    const auto comma = last.rfind(',');
    return trimmed(comma == std::string_view::npos ? last : last.substr(comma + 1));
}

}  // namespace

TrustedProxies parseTrustedProxies(const std::vector<std::string>& addresses) {
    TrustedProxies proxies;
    for (const auto& text : addresses) {
        const auto address = addressIn(text);
        if (!address) {
            throw std::invalid_argument("BayeuxServer: the trusted proxy '" + text +
                                        "' is no IPv4 or IPv6 address.");
        }
        proxies.push_back(*address);
    }
    return proxies;
}

asio::ip::address canonicalAddress(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

bool isTrustedProxy(const asio::ip::address& peer, const TrustedProxies& proxies) {
    return std::find(proxies.begin(), proxies.end(), canonicalAddress(peer)) != proxies.end();
}

std::optional<asio::ip::address> peerAddressOf(const asio::ip::tcp::socket& socket) {
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) {
        return std::nullopt;
    }
    return canonicalAddress(endpoint.address());
}

std::string clientAddressOf(const asio::ip::address& peer,
                            const http::request<http::string_body>& request,
                            const TrustedProxies& proxies) {
    if (isTrustedProxy(peer, proxies)) {
        if (const auto client = addressIn(lastForwardedEntry(request))) {
            return client->to_string();
        }
    }
    return canonicalAddress(peer).to_string();
}

}  // namespace orlix::bridge

#include "bridge/transport/ClientAddress.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "bridge/transport/ForwardedAddress.hpp"

namespace orlix::bridge {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::optional<asio::ip::address> addressIn(std::string_view text) {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(std::string(text), error);
    if (error) {
        return std::nullopt;
    }
    return canonicalAddress(address);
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
        // The entry the proxy appended.
        if (const auto client =
                addressIn(lastListEntry(request, "X-Forwarded-For").value_or(std::string_view()))) {
            return client->to_string();
        }
    }
    return canonicalAddress(peer).to_string();
}

}  // namespace orlix::bridge

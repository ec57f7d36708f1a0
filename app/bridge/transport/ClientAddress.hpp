#pragma once

// Which client a connection speaks for. Directly connected, that is its peer; behind a
// reverse proxy the server trusts, every connection comes from the proxy, which names the
// client in the X-Forwarded-For field it appends to. Only the proxy's own (last) entry is
// believed: the entries before it are whatever the client chose to send.
//
// Used for the per-address bounds (connections not yet pages) and by whatever else counts
// per client. Pure: safe on any thread.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace orlix::bridge {

using TrustedProxies = std::vector<boost::asio::ip::address>;

// The proxies' addresses (IPv4 or IPv6, as written for --ip). Throws std::invalid_argument
// naming the first one that is not an address.
TrustedProxies parseTrustedProxies(const std::vector<std::string>& addresses);

// An IPv4 address reached over an IPv6 socket ("::ffff:10.0.0.1") as the IPv4 address it is,
// so that one client is one address however the server listens.
boost::asio::ip::address canonicalAddress(const boost::asio::ip::address& address);

bool isTrustedProxy(const boost::asio::ip::address& peer, const TrustedProxies& proxies);

// The socket's peer, canonical; nullopt once the peer is gone.
std::optional<boost::asio::ip::address> peerAddressOf(const boost::asio::ip::tcp::socket& socket);

// The client's address as text: the last entry of the request's X-Forwarded-For when `peer`
// is a trusted proxy and that entry is an address, else `peer` itself.
std::string clientAddressOf(
    const boost::asio::ip::address& peer,
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    const TrustedProxies& proxies);

}  // namespace orlix::bridge

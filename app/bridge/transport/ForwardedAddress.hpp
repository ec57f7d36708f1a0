#pragma once

// The address a browser used, as a reverse proxy the server trusts tells it: a proxy that
// serves the page over HTTPS and reaches the server over HTTP names the scheme (and may name
// the host) the browser used, which the browser's Origin then agrees with. From any other peer
// these fields count for nothing: anyone may write them.
//
// Read from X-Forwarded-Proto and X-Forwarded-Host, else the standard Forwarded field's proto=
// and host=; of each, the last entry (the one the nearest proxy wrote, as for X-Forwarded-For).
// A value that is not "http" or "https", or not a host[:port] as a Host field writes it, counts
// as not given. Pure: safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bridge/transport/ClientAddress.hpp"

namespace orlix::bridge {

struct ForwardedAddress {
    std::optional<std::string> scheme;  // "http" or "https"
    std::optional<std::string> host;    // as the browser's Host field named it
};

// The last entry of the last field named `name` (repeated fields join as one list), trimmed;
// nullopt when the request has no such field.
std::optional<std::string_view> lastListEntry(
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    std::string_view name);

// What the request says of the browser's address when `peer` is a trusted proxy; nothing else.
ForwardedAddress forwardedAddressOf(
    const boost::asio::ip::address& peer,
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    const TrustedProxies& proxies);

}  // namespace orlix::bridge

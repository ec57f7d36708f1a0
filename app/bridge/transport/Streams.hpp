#pragma once

// The byte streams a connection runs over: plain TCP, or TLS over TCP. The transport's
// connections are templates over them, so that both kinds share one code path.

#include <string_view>
#include <type_traits>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace orlix::bridge {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template <class Stream>
inline constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// The scheme a page's address has over `Stream` (what its Origin names).
template <class Stream>
constexpr std::string_view schemeOf() {
    return kIsTls<Stream> ? "https" : "http";
}

}  // namespace orlix::bridge

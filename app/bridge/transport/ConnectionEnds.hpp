#pragma once

// How a connection's I/O ends, the same for HTTP and WebSocket: which errors are ordinary ends
// (the peer went, a deadline passed, the server closed the socket itself) and how an end is
// logged — at debug level when ordinary, as a warning otherwise, naming the connection's peer.

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace orlix::bridge {

bool isOrdinaryEnd(const boost::system::error_code& error) noexcept;

// "ADDRESS:PORT" of the socket's peer, or "unknown peer".
std::string peerOf(const boost::asio::ip::tcp::socket& socket);

// `connection` names the kind and its peer ("the front-end connection of 127.0.0.1:5000");
// `what` the step that ended ("reading").
void logConnectionEnd(std::string_view connection, std::string_view what,
                      const boost::system::error_code& error) noexcept;

}  // namespace orlix::bridge

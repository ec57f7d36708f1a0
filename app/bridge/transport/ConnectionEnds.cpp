/*
 * Sorts the errors that end a connection's I/O into ordinary and unusual ones and logs them
 * accordingly. The logger asks the classifier once and uses the result both for the wording and
 * for the log level, so the two agree. Nothing here keeps state or closes a socket; ending the
 * connection stays with the caller.
 */
#include "bridge/transport/ConnectionEnds.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "bridge/BridgeLog.hpp"

namespace orlix::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;

bool isOrdinaryEnd(const boost::system::error_code& error) noexcept {
    return error == asio::error::operation_aborted || error == asio::error::eof ||
           error == asio::error::connection_reset || error == asio::error::connection_aborted ||
           error == asio::error::broken_pipe || error == beast::error::timeout ||
           error == beast::websocket::error::closed || error == beast::http::error::end_of_stream ||
           error == beast::http::error::partial_message ||
           // A TLS peer that went without ending its session.
           error == asio::ssl::error::stream_truncated;
}

std::string peerOf(const asio::ip::tcp::socket& socket) {
    // The error-code overload keeps a socket that is no longer connected from throwing here. An
    // IPv6 address gets no brackets: `::1` with port 5000 gives `::1:5000`.
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    return error ? std::string("unknown peer")
                 : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

void logConnectionEnd(std::string_view connection, std::string_view what,
                      const boost::system::error_code& error) noexcept {
    // Building the text allocates, and an exception leaving this noexcept function would terminate
    // the process.
    try {
        const bool ordinary = isOrdinaryEnd(error);
        const std::string text = std::string(connection) +
                                 (ordinary ? " ended while " : " failed while ") +
                                 std::string(what) + ": " + error.message();
        if (ordinary) {
            logBridgeDebug(text);
        } else {
            logBridgeWarning(text);
        }
    } catch (...) {
        // Out of memory for a log line: the connection ends all the same.
    }
}

}  // namespace orlix::bridge

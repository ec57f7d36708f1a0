#pragma once

// One HTTP connection, over plain TCP or over TLS (the stream is a parameter; a TLS connection
// starts with its handshake, within a deadline): checks each request's framing, Host and
// Origin, serves static files, and hands a WebSocket upgrade at the Bayeux path (with a
// well-formed handshake) to its owner, which makes it a page's socket. A POST at the Bayeux
// path is a long-polling request: its JSON body goes to the owner, and the connection waits
// (reading nothing) until the page's link answers it.
//
// On the TLS port, a client that speaks plain HTTP (someone who typed http://) gets a short
// 400 that names the https:// address, in plain HTTP, and the connection ends; a handshake
// that fails goes to the refusal log (a browser that does not trust the certificate fails
// every connection of a page load), not to a line each.
//
// A request the server will not read is answered with its status (400, 413, 431, …) and
// the connection ends; before closing, the server stops sending and reads what the peer
// still sends for a short, bounded while, so that the peer receives the answer rather than a
// reset.
//
// Its life is one phase (HttpPhase), moved only by that table: the stop, the grace, a
// long-polling request waiting or being answered are handled alike wherever they come from.
//
// Runs on the server's io_context thread.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bridge/transport/Connection.hpp"
#include "bridge/transport/HttpPhase.hpp"
#include "bridge/transport/PollResponder.hpp"

namespace orlix::bridge {

template <class Stream>
class HttpConnection : public Connection,
                       public PollResponder,
                       public RouteResponder,
                       public std::enable_shared_from_this<HttpConnection<Stream>> {
  public:
    HttpConnection(Stream stream, boost::asio::io_context& io,
                   std::shared_ptr<ConnectionOwner> owner);

    void run();
    void abort() override;
    // A long-polling request waiting or being answered is answered first.
    void goAway() override;
    // A long-polling answer being written still finishes (the stop's last bound tears down one
    // that does not); a request still waiting is answered now by its link, then closed.
    void graceOver() override;

    void waitFor(std::shared_ptr<PollingSocket> link) override;
    void respond(std::string batch, bool close) override;
    const Connection* connection() const override { return this; }

    void answerRoute(
        boost::beast::http::response<boost::beast::http::string_body> response) override;
    void closeUnanswered() override { step(HttpEvent::Ended); }
    bool stillOpen() const override { return !isOver(phase_); }

  private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    // Moves the phase by the table and carries out what it says, then the event the action
    // ended in, if any.
    void step(HttpEvent event);
    std::optional<HttpEvent> perform(HttpAction action);

    // TLS: whether the client's first bytes open a TLS handshake.
    void onDetected(boost::beast::error_code error, bool tls);
    void onHandshake(boost::beast::error_code error);
    // TLS port, plain HTTP: the request's head, then the 400 that names the https:// address.
    void readPlainRequest();
    void refusePlainHttp(boost::beast::error_code readError);
    // The request line and fields, within a short deadline; then the body, if any.
    void doRead();
    void onHeaderRead(boost::beast::error_code error);
    void onRead(boost::beast::error_code error);
    void handle(Request request);
    // `target`: the request's target below the server's base path.
    void upgrade(Request request, std::string_view target);
    // A long-polling request: JSON only, so that another site's page cannot send one without
    // the browser asking the server first.
    void poll(Request request);
    // Answers `status` and ends the connection.
    void refuse(const Request& request, boost::beast::http::status status, std::string_view text);
    // Writes `response` when the table says it is to be answered.
    template <class Response>
    void answer(Response response);
    template <class Response>
    void send(Response response);
    // A static file's answer: its fields only for a HEAD or a 304.
    template <class Response>
    void sendFile(const Request& request, Response response);
    void onWrite(bool keepAlive, boost::beast::error_code error);
    // Stops sending, then reads and drops what the peer still sends until it closes or the
    // bounds run out (`endTlsSession`, over TLS: ends the TLS session, within the same bound).
    void drainThenClose(bool endTlsSession);
    void drainSome();
    // Ends the connection for `error`: logged as an error unless it is an ordinary end.
    void fail(boost::beast::error_code error, std::string_view what);
    void close();

    Stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::shared_ptr<void> response_;  // the response being written
    boost::asio::io_context& io_;
    const std::shared_ptr<ConnectionOwner> owner_;
    std::string remote_;                                  // for the log
    const std::optional<boost::asio::ip::address> peer_;  // null: gone before it was served
    std::size_t drained_ = 0;
    HttpPhase phase_ = HttpPhase::Reading;
    std::shared_ptr<PollingSocket> link_;  // the link whose answer the request waits for
    // Itself, while a route's answer waits for its token's turn (closing ends it).
    std::shared_ptr<HttpConnection> awaitingRoute_;
    unsigned pollVersion_ = 11;  // the long-polling request's, for its answer
    bool pollKeepAlive_ = true;
};

}  // namespace orlix::bridge

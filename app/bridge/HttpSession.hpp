#pragma once

// One HTTP connection: checks each request's Host, serves static files, and hands a
// WebSocket upgrade at the Bayeux path (with an acceptable Origin) to a BayeuxSession.
// Runs on the server's io_context thread.

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bridge/ServerContext.hpp"

namespace orlix::bridge {

class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context);

    void run();
    void abort() override;

  private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    void doRead();
    void onRead(boost::beast::error_code error);
    void handle(Request request);
    template <class Response>
    void send(Response response);
    void onWrite(bool keepAlive, boost::beast::error_code error);
    void finish();

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::shared_ptr<void> response_;  // the response being written
    std::shared_ptr<ServerContext> context_;
    bool finished_ = false;
};

}  // namespace orlix::bridge

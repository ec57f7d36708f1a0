// The floor of the WebSocket benchmark: a bare WebSocket echo server on 127.0.0.1, one
// io_context thread as the bridge has, no Bayeux, no bus. Each text frame is written back
// unchanged. Prints "port N" once it listens; runs until SIGINT or SIGTERM.

#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

class EchoSession : public std::enable_shared_from_this<EchoSession> {
  public:
    explicit EchoSession(tcp::socket socket) : ws_(std::move(socket)) {}

    void run() {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.async_accept([self = shared_from_this()](beast::error_code error) {
            if (!error) {
                self->read();
            }
        });
    }

  private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error) {
                return;
            }
            self->ws_.text(self->ws_.got_text());
            self->ws_.async_write(self->buffer_.data(),
                                  [self](beast::error_code writeError, std::size_t) {
                                      if (writeError) {
                                          return;
                                      }
                                      self->buffer_.consume(self->buffer_.size());
                                      self->read();
                                  });
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
};

void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](beast::error_code error, tcp::socket socket) {
        if (!error) {
            socket.set_option(tcp::no_delay(true), error);
            std::make_shared<EchoSession>(std::move(socket))->run();
        }
        accept(acceptor);
    });
}

}  // namespace

int main() {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(asio::socket_base::max_listen_connections);
    accept(acceptor);
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&io](beast::error_code, int) { io.stop(); });
    std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
    io.run();
}

// The floor of the WebSocket benchmark: a bare WebSocket echo server on 127.0.0.1, one
// io_context thread as the bridge has, no Bayeux, no bus. Each text frame is written back
// unchanged. Prints "port N" once it listens; runs until SIGINT or SIGTERM.
//
//   ws_echo_server [--certfile FILE --keyfile FILE]
//
// With a certificate and its key (PEM) it speaks TLS 1.2 or later under the WebSocket, with the
// same protocol settings as `orlix serve`, so that the TLS rows compare like with like.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A client that connects and says nothing must not hold a session for ever.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

// One connection, handled as a chain in which each completion starts the next step: TLS handshake
// if any, WebSocket accept, then read, write, read. Every pending handler holds a shared_ptr to
// the session, and nothing else does, so a step that returns on an error without starting another
// lets the session be destroyed and its socket closed. It must therefore be created with
// make_shared before run() is called.
template <class Stream>
class EchoSession : public std::enable_shared_from_this<EchoSession<Stream>> {
  public:
    explicit EchoSession(tcp::socket socket) requires std::is_same_v<Stream, PlainStream>
        : ws_(std::move(socket)) {}
    EchoSession(tcp::socket socket, ssl::context& tls) requires std::is_same_v<Stream, TlsStream>
        : ws_(std::move(socket), tls) {}

    void run() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            // The limit sits on the TCP stream below TLS, because the WebSocket layer's timeouts
            // do not cover this handshake.
            beast::get_lowest_layer(ws_).expires_after(kHandshakeLimit);
            ws_.next_layer().async_handshake(
                ssl::stream_base::server,
                [self = this->shared_from_this()](beast::error_code error) {
                    if (!error) {
                        // The WebSocket's own timeouts take over from here.
                        beast::get_lowest_layer(self->ws_).expires_never();
                        self->accept();
                    }
                });
        } else {
            accept();
        }
    }

  private:
    void accept() {
        // Set before the accept so that its handshake timeout also covers a plain client that
        // connects and stays silent.
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.async_accept([self = this->shared_from_this()](beast::error_code error) {
            if (!error) {
                self->read();
            }
        });
    }

    void read() {
        ws_.async_read(buffer_,
                       [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                           if (error) {
                               return;
                           }
                           // The reply takes the kind of the message just read, so a binary
                           // message goes back as binary and not as text.
                           self->ws_.text(self->ws_.got_text());
                           // The write sends straight from buffer_ without a copy, so the buffer
                           // must stay untouched until the write completes. No read is started
                           // meanwhile, which also keeps to one write at a time.
                           self->ws_.async_write(self->buffer_.data(),
                                                 [self](beast::error_code writeError, std::size_t) {
                                                     if (writeError) {
                                                         return;
                                                     }
                                                     // async_read appends to what the buffer holds.
                                                     // Without this, "ab" followed by "cd" would be
                                                     // echoed as "ab" and then "abcd".
                                                     self->buffer_.consume(self->buffer_.size());
                                                     self->read();
                                                 });
                       });
    }

    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
};

// A null tls selects the plain session. The stream type is fixed at compile time, so the choice is
// made once per connection, here.
void startSession(tcp::socket socket, ssl::context* tls) {
    if (tls) {
        std::make_shared<EchoSession<TlsStream>>(std::move(socket), *tls)->run();
    } else {
        std::make_shared<EchoSession<PlainStream>>(std::move(socket))->run();
    }
}

// Keeps one accept pending by calling itself from the handler; this does not recurse, since the
// handler runs later from io.run(). The acceptor is captured by reference and tls as a bare
// pointer, so both must outlive the loop, as main's locals do.
void accept(tcp::acceptor& acceptor, ssl::context* tls) {
    acceptor.async_accept([&acceptor, tls](beast::error_code error, tcp::socket socket) {
        if (!error) {
            // With Nagle's algorithm off, small echoes are not held back, which would distort the
            // latency measured. Passing error picks the overload that does not throw, and the
            // session starts whatever the result.
            socket.set_option(tcp::no_delay(true), error);
            startSession(std::move(socket), tls);
        }
        accept(acceptor, tls);
    });
}

struct TlsFiles {
    std::string certificate;
    std::string key;
};

// Exits with 2 for a wrong command line; files that cannot be read or used end the process with 1
// instead.
[[noreturn]] void usage(std::string_view problem) {
    std::cerr << "ws_echo_server: " << problem << "\n"
              << "usage: ws_echo_server [--certfile FILE --keyfile FILE]\n";
    std::exit(2);
}

// Returns the two paths, or nullopt when neither option is given, which means plain WebSocket. An
// option given twice keeps its last value.
std::optional<TlsFiles> readArguments(int argc, char** argv) {
    TlsFiles files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name != "--certfile" && name != "--keyfile") {
            usage("unknown argument '" + std::string(name) + "'");
        }
        if (i + 1 == argc) {
            usage(std::string(name) + " needs a file");
        }
        (name == "--certfile" ? files.certificate : files.key) = argv[++i];
    }
    // True when exactly one of the two is missing; after this, testing the certificate alone is
    // enough.
    if (files.certificate.empty() != files.key.empty()) {
        usage("--certfile and --keyfile go together");
    }
    if (files.certificate.empty()) {
        return std::nullopt;
    }
    // Only opens each file, to name an unreadable one plainly; makeTlsContext judges the contents.
    for (const auto& file : {files.certificate, files.key}) {
        if (std::ifstream(file).fail()) {
            std::cerr << "ws_echo_server: cannot read '" << file << "'\n";
            std::exit(1);
        }
    }
    return files;
}

// The library's own reason: the generic message of its error category says only "asio.ssl error".
std::string reasonOf(const beast::error_code& error) {
    if (error.category() == asio::error::get_ssl_category()) {
        // The lookup gives null for a code it has no text for, and the generic message below is
        // used then.
        if (const char* reason =
                ERR_reason_error_string(static_cast<unsigned long>(error.value()))) {
            return reason;
        }
    }
    return error.message();
}

// The protocol settings of `orlix serve`: TLS 1.2 or later.
std::unique_ptr<ssl::context> makeTlsContext(const TlsFiles& files) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    beast::error_code error;
    context->use_certificate_chain_file(files.certificate, error);
    if (error) {
        std::cerr << "ws_echo_server: the certificate '" << files.certificate
                  << "' cannot be used: " << reasonOf(error) << "\n";
        std::exit(1);
    }
    context->use_private_key_file(files.key, ssl::context::pem, error);
    // Runs only once the key has loaded, and after the certificate, since it compares the two. A
    // mismatch is turned into an error code so that it shares the exit below.
    if (!error && SSL_CTX_check_private_key(context->native_handle()) != 1) {
        error = asio::error::invalid_argument;
    }
    if (error) {
        std::cerr << "ws_echo_server: the key '" << files.key
                  << "' cannot be used with that certificate: " << reasonOf(error) << "\n";
        std::exit(1);
    }
    return context;
}

}  // namespace

int main(int argc, char** argv) {
    const auto files = readArguments(argc, argv);
    // Declared before io so that it is destroyed after it: sessions still pending at shutdown are
    // released with io's handlers.
    const auto tls = files ? makeTlsContext(*files) : nullptr;
    // Only main's thread runs this context, so handlers never overlap and the sessions need no
    // strand or lock.
    asio::io_context io(1);
    // Port 0 lets the system choose a free port, which is read back from the acceptor for the line
    // printed below.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(asio::socket_base::max_listen_connections);
    accept(acceptor, tls.get());
    asio::signal_set stop(io, SIGINT, SIGTERM);
    // Stopping makes run() return without waiting for open sessions, which end with no closing
    // handshake.
    stop.async_wait([&io](beast::error_code, int) { io.stop(); });
    // std::endl flushes, so a script reading through a pipe gets the port before run() blocks.
    std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
    io.run();
}

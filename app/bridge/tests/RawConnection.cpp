#include "RawConnection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "TlsClientContext.hpp"

namespace orlix::testing {

namespace {

constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// Calls `call` again while a signal (a fuzzer's or a test runner's timer) interrupts it: an
// interrupted wait has not ended.
template <class Call>
auto retryingSignals(Call call) {
    auto result = call();
    while (result < 0 && errno == EINTR) {
        result = call();
    }
    return result;
}

// A write to a socket the peer has reset raises SIGPIPE, which would end the test program, and
// OpenSSL writes without MSG_NOSIGNAL (in handshakes and reads too): the signal is held back for
// each TLS call and dropped if the call raised it.
class HeldSigpipe {
  public:
    HeldSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~HeldSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        if (!alreadyPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            retryingSignals([&] { return ::sigtimedwait(&pipe_, nullptr, &now); });
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    HeldSigpipe(const HeldSigpipe&) = delete;
    HeldSigpipe& operator=(const HeldSigpipe&) = delete;

  private:
    sigset_t pipe_;
    sigset_t saved_;
    bool alreadyPending_ = false;
};

// SSL_get_error reads the thread's error queue and errno: both must tell of the last call only.
void clearTlsErrors() {
    ERR_clear_error();
    errno = 0;
}

// Waits until `fd` is ready for `events` or `deadline` passes; false when it passed.
bool awaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    return retryingSignals([&] {
               const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now());
               pollfd entry{fd, events, 0};
               return ::poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 0)));
           }) > 0;
}

}  // namespace

int RawConnection::Frame::closeCode() const {
    if (opcode != 0x8 || payload.size() < 2) {
        return 0;
    }
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

RawConnection::~RawConnection() {
    SSL_free(tls_);
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool RawConnection::open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return false;
    }
    // Each piece is sent as it is given, so that frames cut on purpose stay cut.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

bool RawConnection::bindSource(const std::string& host) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    return fd_ >= 0 && ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1 &&
           ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool RawConnection::connect(std::uint16_t port, const std::string& host) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (fd_ < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        return false;
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    if (errno != EINTR) {
        return false;
    }
    // An interrupted connect goes on by itself: wait for it and read how it ended.
    pollfd entry{fd_, POLLOUT, 0};
    if (retryingSignals([&] { return ::poll(&entry, 1, static_cast<int>(kTimeout.count())); }) <
        0) {
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
           (entry.revents & POLLOUT) != 0;
}

bool RawConnection::startTls(const TlsClientContext& context, const std::string& serverName) {
    if (fd_ < 0 || tls_ != nullptr) {
        return false;
    }
    tls_ = SSL_new(context.native());
    if (tls_ == nullptr || SSL_set_fd(tls_, fd_) != 1 ||
        SSL_set_tlsext_host_name(tls_, serverName.c_str()) != 1 ||
        SSL_set1_host(tls_, serverName.c_str()) != 1) {
        return false;
    }
    // Every TLS call waits in awaitTls, with its deadline, never inside OpenSSL.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
        return false;
    }
    const HeldSigpipe heldSigpipe;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
        clearTlsErrors();
        const int result = SSL_connect(tls_);
        if (result == 1) {
            return true;
        }
        if (awaitTls(result, deadline)) {
            return false;
        }
    }
}

std::optional<RawConnection::End> RawConnection::awaitTls(
    int result, std::chrono::steady_clock::time_point deadline) {
    switch (SSL_get_error(tls_, result)) {
        case SSL_ERROR_WANT_READ:
            return awaitReady(fd_, POLLIN, deadline) ? std::nullopt : std::optional(End::timedOut);
        case SSL_ERROR_WANT_WRITE:
            return awaitReady(fd_, POLLOUT, deadline) ? std::nullopt : std::optional(End::timedOut);
        case SSL_ERROR_ZERO_RETURN:
            return End::closed;
        case SSL_ERROR_SYSCALL:
            if (errno == EINTR) {
                return std::nullopt;
            }
            return errno == ECONNRESET ? End::reset : End::closed;
        default:  // a TLS failure (an alert, a record that does not decrypt): the session is over
            return End::closed;
    }
}

bool RawConnection::send(const std::string& bytes) {
    if (tls_ != nullptr) {
        return sendTls(bytes);
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = retryingSignals(
            [&] { return ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL); });
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawConnection::sendTls(const std::string& bytes) {
    const HeldSigpipe heldSigpipe;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        clearTlsErrors();
        // A write that must wait is made again with the same bytes, as OpenSSL requires.
        const int n =
            SSL_write(tls_, bytes.data() + sent,
                      static_cast<int>(std::min<std::size_t>(bytes.size() - sent, INT_MAX)));
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (awaitTls(n, deadline)) {
            return false;
        }
    }
    return true;
}

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    if (end_ == End::closed || end_ == End::reset) {
        return false;
    }
    if (tls_ != nullptr) {
        return fillTls(deadline);
    }
    const int ready = retryingSignals([&] {
        const auto left =
            std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(std::max<Duration::rep>(left.count(), 0)));
    });
    if (ready <= 0) {
        end_ = End::timedOut;
        return false;
    }
    char chunk[16 * 1024];
    const auto n = retryingSignals([&] { return ::recv(fd_, chunk, sizeof chunk, 0); });
    if (n > 0) {
        input_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    end_ = n == 0 ? End::closed : (errno == ECONNRESET ? End::reset : End::closed);
    return false;
}

bool RawConnection::fillTls(std::chrono::steady_clock::time_point deadline) {
    const HeldSigpipe heldSigpipe;
    char chunk[16 * 1024];
    for (;;) {
        clearTlsErrors();
        const int n = SSL_read(tls_, chunk, sizeof chunk);
        if (n > 0) {
            input_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (const auto end = awaitTls(n, deadline)) {
            end_ = *end;
            return false;
        }
    }
}

void RawConnection::shutdownSending() {
    if (tls_ != nullptr) {
        // The peer's TLS reads the end of the stream from the close_notify.
        const HeldSigpipe heldSigpipe;
        SSL_shutdown(tls_);
    }
    ::shutdown(fd_, SHUT_WR);
}

std::string RawConnection::readUntilClosed(Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return std::exchange(input_, {});
}

int RawConnection::readResponseHead(std::string* head, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t blank;
    while ((blank = input_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) {
            return 0;
        }
    }
    const std::string text = input_.substr(0, blank + 4);
    input_.erase(0, blank + 4);
    if (head) {
        *head = text;
    }
    // "HTTP/1.1 NNN ..."
    if (text.size() < 12 || text.compare(0, 5, "HTTP/") != 0) {
        return 0;
    }
    return std::atoi(text.c_str() + 9);
}

int RawConnection::upgrade(std::uint16_t port, const std::string& extra) {
    if (!send(upgradeRequest(port, extra))) {
        return 0;
    }
    return readResponseHead();
}

std::string upgradeRequest(std::uint16_t port, const std::string& extra) {
    std::string request = "GET /cometd HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
    if (extra.find("Sec-WebSocket-Key:") == std::string::npos) {
        request += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    }
    if (extra.find("Sec-WebSocket-Version:") == std::string::npos) {
        request += "Sec-WebSocket-Version: 13\r\n";
    }
    return request + extra + "\r\n";
}

RawConnection::Frame RawConnection::readFrame(Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto have = [&](std::size_t n) {
        while (input_.size() < n) {
            if (!fill(deadline)) {
                return false;
            }
        }
        return true;
    };
    Frame frame;
    if (!have(2)) {
        return frame;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(input_[i]); };
    std::uint64_t length = byte(1) & 0x7f;
    std::size_t header = 2;
    if (length >= 126) {
        const std::size_t extended = length == 126 ? 2 : 8;
        if (!have(2 + extended)) {
            return frame;
        }
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) {
            length = (length << 8) | byte(2 + i);
        }
        header += extended;
    }
    if (!have(header + length)) {
        return frame;
    }
    frame.opcode = byte(0) & 0x0f;
    frame.fin = (byte(0) & 0x80) != 0;
    frame.payload = input_.substr(header, length);
    input_.erase(0, header + length);
    return frame;
}

RawConnection::Frame RawConnection::readMessage(Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        auto frame = readFrame(std::max(left, Duration(0)));
        if (frame.opcode == -1 || frame.opcode >= 0x8) {
            return frame;
        }
        if (partial_ && frame.opcode == 0x0) {
            partial_->payload += frame.payload;
            partial_->fin = frame.fin;
        } else {
            partial_ = std::move(frame);
        }
        if (partial_->fin) {
            auto message = std::move(*partial_);
            partial_.reset();
            return message;
        }
    }
}

std::string clientFrame(unsigned char first, const std::string& payload, int lengthForm,
                        bool masked) {
    std::string frame(1, static_cast<char>(first));
    const unsigned char maskBit = masked ? 0x80 : 0;
    const auto size = payload.size();
    if (lengthForm == 127 || (lengthForm == 0 && size > 0xffff)) {
        frame.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff));
        }
    } else if (lengthForm == 126 || (lengthForm == 0 && size > 125)) {
        frame.push_back(static_cast<char>(maskBit | 126));
        frame.push_back(static_cast<char>((size >> 8) & 0xff));
        frame.push_back(static_cast<char>(size & 0xff));
    } else {
        frame.push_back(static_cast<char>(maskBit | size));
    }
    if (!masked) {
        return frame + payload;
    }
    frame.append(reinterpret_cast<const char*>(kMask), 4);
    for (std::size_t i = 0; i < size; ++i) {
        frame.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
    }
    return frame;
}

std::string clientHeader64(unsigned char first, std::uint64_t length) {
    std::string frame(1, static_cast<char>(first));
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    frame.append(reinterpret_cast<const char*>(kMask), 4);
    return frame;
}

std::string closePayload(int code, const std::string& reason) {
    std::string payload;
    payload.push_back(static_cast<char>((code >> 8) & 0xff));
    payload.push_back(static_cast<char>(code & 0xff));
    return payload + reason;
}

}  // namespace orlix::testing

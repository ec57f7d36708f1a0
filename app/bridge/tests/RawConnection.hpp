#pragma once

// A raw TCP connection to 127.0.0.1 (or another address of this machine) for tests that send bytes
// no proper client would: broken HTTP requests and hand-made WebSocket frames. Every read waits at
// most its timeout. After startTls() the same bytes go through TLS instead (each send() one or
// more records of its own, so that cut frames stay cut).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct ssl_st;

namespace orlix::testing {

class TlsClientContext;

class RawConnection {
  public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kTimeout = std::chrono::seconds(10);

    // How the peer ended the connection, as far as reads could tell.
    enum class End { open, closed, reset, timedOut };

    struct Frame {
        int opcode = -1;  // -1: no frame (see end())
        bool fin = false;
        std::string payload;
        // The code of a close frame; 0 when it carries none.
        int closeCode() const;
    };

    RawConnection() = default;
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // A socket, not yet connected (so that it exists before descriptors run out).
    bool open();
    // Sends from `address` (127.0.0.x: Linux routes all of 127/8 to loopback), so that one
    // test speaks as several clients. Between open() and connect().
    bool bindSource(const std::string& address);
    // `address`: an IPv4 address of this machine.
    bool connect(std::uint16_t port, const std::string& address = "127.0.0.1");
    bool openAndConnect(std::uint16_t port, const std::string& address = "127.0.0.1") {
        return open() && connect(port, address);
    }

    // The TLS handshake on the connected socket, checking that the certificate names
    // `serverName`; every later send and read goes through it. False when the handshake fails
    // or does not finish within kTimeout.
    bool startTls(const TlsClientContext& context, const std::string& serverName = "localhost");

    // False when the peer is gone (reset or closed for writing); over TLS also when the peer
    // takes nothing for kTimeout.
    bool send(const std::string& bytes);
    // Ends this side's sending (the peer reads the end of the stream).
    void shutdownSending();
    // What arrives until the peer closes or `timeout` passes.
    std::string readUntilClosed(Duration timeout = kTimeout);
    // The response head (through the blank line) and its status; 0 when none came.
    int readResponseHead(std::string* head = nullptr, Duration timeout = kTimeout);

    // Sends upgradeRequest(port, extra) and returns the status.
    int upgrade(std::uint16_t port, const std::string& extra = "");
    // The next server frame (unmasked) within `timeout`.
    Frame readFrame(Duration timeout = kTimeout);
    // The next control frame or whole data message (its fragments joined; control frames
    // between them come first) within `timeout`.
    Frame readMessage(Duration timeout = kTimeout);

    // How the last read ended; after timedOut a later read may still get data.
    End end() const { return end_; }
    int descriptor() const { return fd_; }

  private:
    // Appends what arrives within `timeout` to input_; false when nothing more will come.
    bool fill(std::chrono::steady_clock::time_point deadline);
    bool fillTls(std::chrono::steady_clock::time_point deadline);
    bool sendTls(const std::string& bytes);
    // After a TLS call that did not complete: waits until it may be made again. How the
    // connection ended when it may not (or the deadline passed).
    std::optional<End> awaitTls(int result, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    ssl_st* tls_ = nullptr;  // null: plain TCP
    std::string input_;
    std::optional<Frame> partial_;  // a data message whose last fragment is still to come
    End end_ = End::open;
};

// A WebSocket upgrade request of "/cometd" with the given extra header lines ("Name: value\r\n"
// each). The standard key and version lines are added unless `extra` has its own.
std::string upgradeRequest(std::uint16_t port, const std::string& extra = "");
// A masked client frame: `first` is the first header byte (FIN, RSV and opcode bits);
// `lengthForm` forces the 16-bit (126) or 64-bit (127) length form, 0 picks the shortest.
std::string clientFrame(unsigned char first, const std::string& payload, int lengthForm = 0,
                        bool masked = true);
// A client frame header announcing `length` in the 64-bit form, with a mask and no payload.
std::string clientHeader64(unsigned char first, std::uint64_t length);
// A close frame payload: the code, then `reason`.
std::string closePayload(int code, const std::string& reason = "");

}  // namespace orlix::testing

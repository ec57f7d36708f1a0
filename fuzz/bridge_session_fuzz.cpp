// Feeds arbitrary bytes to a page's connection of a real Bayeux server, after a WebSocket
// upgrade and a successful Bayeux handshake. With the first byte even, the rest goes to the
// socket as it stands (WebSocket frames, broken or not); odd, each line of the rest goes as
// one masked text frame (Bayeux messages), with "@id@" standing for the handshaken client's
// id. Then a ping must be answered with its pong, or the
// server must close (raw bytes: once this side has ended its stream); every text frame it sent
// must be a JSON array of objects.
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "BridgeTargetSupport.hpp"
#include "RawConnection.hpp"

namespace {

using orlix::fuzzing::isBayeuxBatch;
using orlix::testing::clientFrame;
using orlix::testing::RawConnection;

constexpr unsigned char kFinText = 0x81;
constexpr unsigned char kFinPing = 0x89;

std::uint16_t port = 0;

const char* endName(RawConnection::End end) {
    switch (end) {
        case RawConnection::End::open:
            return "open";
        case RawConnection::End::closed:
            return "closed";
        case RawConnection::End::reset:
            return "reset";
        case RawConnection::End::timedOut:
            return "timed out";
    }
    return "?";
}

// How the connection stood says what broke.
void check(bool condition, const char* what, const RawConnection& connection,
           const RawConnection::Frame& frame = {}) {
    if (condition) {
        return;
    }
    const int error = errno;
    orlix::fuzzing::failCheck(what, std::string("connection ") + endName(connection.end()) +
                                        ", errno " + std::to_string(error) + ", opcode " +
                                        std::to_string(frame.opcode) + ", " +
                                        std::to_string(frame.payload.size()) +
                                        " payload bytes: \"" + frame.payload.substr(0, 80) + "\"");
}

std::string handshake() {
    return nlohmann::json::array({{{"id", "h"},
                                   {"channel", "/meta/handshake"},
                                   {"version", "1.0"},
                                   {"supportedConnectionTypes", {"websocket"}},
                                   {"ext", {{"token", orlix::fuzzing::kToken}}}}})
        .dump();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    port = orlix::fuzzing::startServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    RawConnection connection;
    check(connection.openAndConnect(port), "connect", connection);
    check(connection.upgrade(port) == 101, "upgrade", connection);
    connection.send(clientFrame(kFinText, handshake()));
    const auto reply = connection.readMessage();
    check(reply.opcode == 0x1 && isBayeuxBatch(reply.payload), "handshake reply", connection,
          reply);
    const auto replies = nlohmann::json::parse(reply.payload);
    const std::string clientId = replies.at(0).value("clientId", "");
    check(!clientId.empty(), "handshake accepted", connection, reply);

    if (data[0] % 2 == 0) {
        connection.send(std::string(input));
    } else {
        for (std::size_t at = 0; at <= input.size();) {
            const auto end = std::min(input.find('\n', at), input.size());
            std::string text(input.substr(at, end - at));
            for (auto id = text.find("@id@"); id != std::string::npos; id = text.find("@id@")) {
                text.replace(id, 4, clientId);
            }
            connection.send(clientFrame(kFinText, text));
            at = end + 1;
        }
    }
    connection.send(clientFrame(kFinPing, "end"));
    const bool raw = data[0] % 2 == 0;
    if (raw) {
        // Raw bytes may end inside a frame, which the server rightly waits to complete: the
        // end of the stream must then make it close.
        connection.shutdownSending();
    }
    for (;;) {
        const auto frame = connection.readMessage(std::chrono::seconds(10));
        if (frame.opcode == -1) {
            // The server ended the connection, and did not leave it hanging.
            check(connection.end() != RawConnection::End::timedOut, "the server answers or closes",
                  connection);
            break;
        }
        check(frame.opcode != 0x1 || isBayeuxBatch(frame.payload), "a text message is a batch",
              connection, frame);
        if (frame.opcode == 0xa && frame.payload == "end" && !raw) {
            break;
        }
        if (frame.opcode == 0x8 && !raw) {
            // Answer the close so the server can finish its side at once.
            connection.send(clientFrame(0x88, frame.payload));
        }
    }
    return 0;
}

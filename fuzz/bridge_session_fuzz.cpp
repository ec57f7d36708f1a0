// Feeds arbitrary bytes to a page's connection of a real Bayeux server, after a WebSocket
// upgrade and a successful Bayeux handshake. With the first byte even, the rest goes to the
// socket as it stands (WebSocket frames, broken or not); odd, each line of the rest goes as
// one masked text frame (Bayeux messages), with "@id@" standing for the handshaken client's
// id. Then a ping must be answered with its pong, or the
// server must close (raw bytes: once this side has ended its stream); every text frame it sent
// must be a JSON array of objects.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "RawConnection.hpp"
#include "bridge/BayeuxServer.hpp"
#include "orlix/host/Runtime.hpp"

namespace {

using orlix::testing::clientFrame;
using orlix::testing::RawConnection;

constexpr const char* kToken = "fuzz-token";
constexpr unsigned char kFinText = 0x81;
constexpr unsigned char kFinPing = 0x89;

orlix::bridge::BayeuxServer* server = nullptr;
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

// Printed as an "ERROR:" line, which is the one kind of line libFuzzer's fork mode passes on
// from a job's log: the check and how the connection stood say what broke without the log.
void check(bool condition, const char* what, const RawConnection& connection,
           const RawConnection::Frame& frame = {}) {
    if (condition) {
        return;
    }
    const int error = errno;
    std::fprintf(stderr,
                 "==ERROR: bridge_session_fuzz: check failed: %s (connection %s, errno %d, "
                 "opcode %d, %zu payload bytes: \"%.80s\")\n",
                 what, endName(connection.end()), error, frame.opcode, frame.payload.size(),
                 frame.payload.c_str());
    __builtin_trap();
}

bool isBayeuxBatch(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return false;
    }
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_array()) {
        return false;
    }
    for (const auto& message : parsed) {
        if (!message.is_object()) {
            return false;
        }
    }
    return true;
}

std::string handshake() {
    return nlohmann::json::array({{{"id", "h"},
                                   {"channel", "/meta/handshake"},
                                   {"version", "1.0"},
                                   {"supportedConnectionTypes", {"websocket"}},
                                   {"ext", {{"token", kToken}}}}})
        .dump();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orlix::host::start();
    orlix::bridge::BayeuxServerOptions options;
    options.token = kToken;
    // Each input is a page whose session outlives its socket for maxInterval: thousands may
    // be alive at once, which is not what this target is about.
    options.maxPages = 1 << 20;
    server = new orlix::bridge::BayeuxServer(options);
    port = server->start();
    // libFuzzer ends with exit(): leave no thread running by then.
    std::atexit([] {
        delete server;
        orlix::host::stop();
    });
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

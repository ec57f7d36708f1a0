// Feeds arbitrary bytes to the long-polling path of a real Bayeux server, after a successful
// handshake over HTTP. With the first byte even, the rest goes to the server as one
// connection's bytes as they stand (HTTP requests, broken or not); odd, each line of the rest is
// POSTed to /cometd as a page posts a batch, with "@id@" standing for the handshaken client's
// id and "@token@" for the token. Every request must be answered, or the connection closed,
// within its bound (a held /meta/connect is let go after a short connect timeout); whatever
// comes back must begin with an HTTP status line, and a 200's body be a JSON array of objects.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "BridgeTargetSupport.hpp"
#include "RawConnection.hpp"

namespace {

using orlix::fuzzing::check;
using orlix::fuzzing::isBayeuxBatch;
using orlix::fuzzing::kToken;
using orlix::testing::RawConnection;

std::uint16_t port = 0;

std::string post(const std::string& body) {
    const auto authority = "127.0.0.1:" + std::to_string(port);
    return "POST /cometd HTTP/1.1\r\nHost: " + authority + "\r\nOrigin: http://" + authority +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

// One request on a connection of its own, answered within the bounds.
Answer exchange(const std::string& request) {
    RawConnection connection;
    check(connection.openAndConnect(port), "connect");
    connection.send(request);
    Answer answer;
    answer.status = connection.readResponseHead(&answer.head);
    check(answer.status != 0, "an answer to the request", request);
    answer.body = connection.readUntilClosed();
    check(connection.end() != RawConnection::End::timedOut, "the server ends its answer",
          answer.head);
    return answer;
}

std::string replaced(std::string text, std::string_view mark, const std::string& with) {
    for (auto at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + with.size())) {
        text.replace(at, mark.size(), with);
    }
    return text;
}

// "HTTP/1.x NNN ": the server answers in the request's version, 1.0 or 1.1.
bool startsWithStatusLine(std::string_view answer) {
    const auto digit = [&](std::size_t at) { return answer[at] >= '0' && answer[at] <= '9'; };
    return answer.size() >= 13 && answer.starts_with("HTTP/1.") &&
           (answer[7] == '0' || answer[7] == '1') && answer[8] == ' ' && digit(9) && digit(10) &&
           digit(11) && answer[12] == ' ';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orlix::bridge::BayeuxServerOptions options;
    options.connectTimeout = std::chrono::milliseconds(100);
    // Wrong tokens are most inputs: their back-off and per-address bound would only slow the
    // fuzzer down, and are not what this target is about.
    options.tokenRefusalDelay = std::chrono::milliseconds(0);
    options.tokenRefusalsPerAddress = 1 << 30;
    port = orlix::fuzzing::startServer(options);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto handshake =
        exchange(post(R"([{"channel":"/meta/handshake","version":"1.0",)"
                      R"("supportedConnectionTypes":["long-polling"],"ext":{"token":")" +
                      std::string(kToken) + R"("}}])"));
    check(handshake.status == 200 && isBayeuxBatch(handshake.body), "handshake reply",
          handshake.body);
    const std::string clientId = nlohmann::json::parse(handshake.body).at(0).value("clientId", "");
    check(!clientId.empty(), "handshake accepted", handshake.body);

    if (data[0] % 2 == 0) {
        RawConnection connection;
        check(connection.openAndConnect(port), "connect");
        connection.send(std::string(input));
        // The request may end anywhere: the end of the stream must make the server finish.
        connection.shutdownSending();
        const auto answer = connection.readUntilClosed();
        check(connection.end() != RawConnection::End::timedOut, "the server answers or closes",
              answer);
        check(answer.empty() || startsWithStatusLine(answer), "an HTTP answer", answer);
        return 0;
    }
    for (std::size_t at = 0; at <= input.size();) {
        const auto end = std::min(input.find('\n', at), input.size());
        const auto body = replaced(
            replaced(std::string(input.substr(at, end - at)), "@id@", clientId), "@token@", kToken);
        const auto answer = exchange(post(body));
        check(answer.status != 200 || isBayeuxBatch(answer.body), "a 200 carries a batch",
              answer.body);
        at = end + 1;
    }
    return 0;
}

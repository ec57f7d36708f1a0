// What the server does with each kind of WebSocket frame a page may send: hand-made frames
// on a raw connection, one row per rule, against the real server, over plain TCP and over TLS.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "RawConnection.hpp"
#include "TestCertificate.hpp"
#include "TlsClientContext.hpp"
#include "alm/utils/LogOutputs.hpp"
#include "alm/utils/LoggerConfig.hpp"
#include "bridge/BayeuxServer.hpp"
#include "support/HostTest.hpp"

namespace {

using orlix::testing::clientFrame;
using orlix::testing::clientHeader64;
using orlix::testing::closePayload;
using orlix::testing::RawConnection;
using orlix::testing::TestCertificate;
using orlix::testing::TlsClientContext;

enum class Transport { plain, tls };

std::string nameOf(Transport transport) {
    return transport == Transport::tls ? "Tls" : "Plain";
}
std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
    return nameOf(info.param);
}
void PrintTo(Transport transport, std::ostream* out) {
    *out << nameOf(transport);
}

constexpr unsigned char kFin = 0x80;
constexpr unsigned char kRsv1 = 0x40;
constexpr unsigned char kRsv2 = 0x20;
constexpr unsigned char kRsv3 = 0x10;
constexpr unsigned char kCont = 0x0;
constexpr unsigned char kText = 0x1;
constexpr unsigned char kBinary = 0x2;
constexpr unsigned char kClose = 0x8;
constexpr unsigned char kPing = 0x9;
constexpr unsigned char kPong = 0xa;

constexpr std::size_t kMiB = 1024 * 1024;

// A JSON text (an empty batch, which the server answers with an error) of exactly `size` bytes.
std::string jsonOfSize(std::size_t size) {
    return "[" + std::string(size - 2, ' ') + "]";
}

std::string text(const std::string& payload) {
    return clientFrame(kFin | kText, payload);
}

// What the server is expected to send, in order.
struct Expect {
    enum Kind { reply, refusal, pong, close } kind;
    int code = 0;              // close
    std::string payload = {};  // pong
};
const Expect kReply{Expect::reply};
// A reply whose messages are all Bayeux errors.
const Expect kRefusal{Expect::refusal};
Expect closeWith(int code) {
    return {Expect::close, code};
}
Expect pongWith(std::string payload) {
    return {Expect::pong, 0, std::move(payload)};
}

struct Row {
    std::string name;
    std::string bytes;
    std::vector<Expect> expected;
    // The bytes go out in one piece with the upgrade request, not after its answer.
    bool withUpgrade = false;
};

std::unique_ptr<orlix::bridge::BayeuxServer> makeServer(Transport transport) {
    orlix::bridge::BayeuxServerOptions options;
    options.token = "frame-rules-token";
    // Long enough that no connection of a row is dropped as idle while it runs.
    options.maxInterval = std::chrono::seconds(60);
    if (transport == Transport::tls) {
        options.tlsCertificate = TestCertificate::shared().certificate();
        options.tlsKey = TestCertificate::shared().key();
    }
    return std::make_unique<orlix::bridge::BayeuxServer>(options);
}

class WebSocketFrameRulesTest : public orlix::testing::HostTest,
                                public ::testing::WithParamInterface<Transport> {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        if (GetParam() == Transport::tls) {
            tlsClient_ =
                std::make_unique<TlsClientContext>(TestCertificate::shared().certificate());
        }
        server_ = makeServer(GetParam());
        port_ = server_->start();
    }
    void TearDown() override {
        server_.reset();
        HostTest::TearDown();
    }

    // Connects over the test's transport (TLS: with the handshake done), ready for the upgrade.
    bool connect(RawConnection& connection) const {
        return connection.openAndConnect(port_) &&
               (tlsClient_ == nullptr || connection.startTls(*tlsClient_));
    }

    // Sends the row's bytes on a fresh upgraded connection and checks what comes back; a
    // connection left open must still answer a ping.
    void check(const Row& row) {
        SCOPED_TRACE(row.name);
        RawConnection connection;
        ASSERT_TRUE(connect(connection));
        if (row.withUpgrade) {
            ASSERT_TRUE(connection.send(orlix::testing::upgradeRequest(port_) + row.bytes));
            ASSERT_EQ(connection.readResponseHead(), 101);
        } else {
            ASSERT_EQ(connection.upgrade(port_), 101);
            // The peer may close before taking all of an oversized frame.
            connection.send(row.bytes);
        }
        for (const auto& expected : row.expected) {
            const auto frame = connection.readMessage();
            ASSERT_NE(frame.opcode, -1)
                << "nothing arrived (the connection ended: " << static_cast<int>(connection.end())
                << ")";
            switch (expected.kind) {
                case Expect::reply: {
                    ASSERT_EQ(frame.opcode, kText) << frame.payload;
                    EXPECT_TRUE(nlohmann::json::parse(frame.payload, nullptr, false).is_array())
                        << frame.payload;
                    break;
                }
                case Expect::refusal: {
                    ASSERT_EQ(frame.opcode, kText) << frame.payload;
                    const auto batch = nlohmann::json::parse(frame.payload, nullptr, false);
                    ASSERT_TRUE(batch.is_array() && !batch.empty()) << frame.payload;
                    for (const auto& message : batch) {
                        EXPECT_EQ(message.value("successful", true), false) << frame.payload;
                        EXPECT_FALSE(message.value("error", "").empty()) << frame.payload;
                    }
                    break;
                }
                case Expect::pong:
                    ASSERT_EQ(frame.opcode, kPong);
                    EXPECT_EQ(frame.payload, expected.payload);
                    break;
                case Expect::close:
                    ASSERT_EQ(frame.opcode, kClose) << frame.payload;
                    EXPECT_EQ(frame.closeCode(), expected.code);
                    // Answered, the server ends the connection without waiting for the idle drop.
                    connection.send(clientFrame(kFin | kClose, frame.payload));
                    connection.readUntilClosed(std::chrono::seconds(5));
                    EXPECT_NE(connection.end(), RawConnection::End::timedOut);
                    return;
            }
        }
        ASSERT_TRUE(connection.send(clientFrame(kFin | kPing, "still there")));
        auto frame = connection.readMessage();
        while (frame.opcode == kText) {  // further replies of the row's messages
            frame = connection.readMessage();
        }
        EXPECT_EQ(frame.opcode, kPong) << "the connection no longer answers";
        EXPECT_EQ(frame.payload, "still there");
    }

    void checkAll(const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            check(row);
        }
    }

    std::unique_ptr<TlsClientContext> tlsClient_;  // null: plain TCP
    std::unique_ptr<orlix::bridge::BayeuxServer> server_;
    std::uint16_t port_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Over, WebSocketFrameRulesTest,
                         ::testing::Values(Transport::plain, Transport::tls), transportName);

TEST_P(WebSocketFrameRulesTest, PayloadLengths) {
    checkAll({
        {"empty text", text(""), {kReply}},
        {"125 bytes, 7-bit length", text(jsonOfSize(125)), {kReply}},
        {"126 bytes, 16-bit length", text(jsonOfSize(126)), {kReply}},
        {"65535 bytes, 16-bit length", text(jsonOfSize(65535)), {kReply}},
        {"65536 bytes, 64-bit length", text(jsonOfSize(65536)), {kReply}},
        {"exactly the 1 MiB limit", text(jsonOfSize(kMiB)), {kReply}},
        {"16-bit form for 5 bytes (not minimal)",
         clientFrame(kFin | kText, "[   ]", 126),
         {closeWith(1002)}},
        {"64-bit form for 5 bytes (not minimal)",
         clientFrame(kFin | kText, "[   ]", 127),
         {closeWith(1002)}},
        {"64-bit form for 65535 bytes (not minimal)",
         clientFrame(kFin | kText, jsonOfSize(65535), 127),
         {closeWith(1002)}},
        {"64-bit length with its top bit set",
         clientHeader64(kFin | kText, 0x8000000000000001ull),
         {closeWith(1002)}},
        {"64-bit length all ones", clientHeader64(kFin | kText, ~0ull), {closeWith(1002)}},
        {"64-bit length top bit set in a continuation",
         clientFrame(kText, "[") + clientHeader64(kFin | kCont, 0x8000000000000000ull),
         {closeWith(1002)}},
        {"one byte over the limit", text(jsonOfSize(kMiB + 1)), {closeWith(1009)}},
        {"fragments adding up to over the limit",
         clientFrame(kText, "[" + std::string(kMiB / 2, ' ')) +
             clientFrame(kFin | kCont, std::string(kMiB / 2, ' ') + "]"),
         {closeWith(1009)}},
        {"unmasked client frame", clientFrame(kFin | kText, "[]", 0, false), {closeWith(1002)}},
    });
}

TEST_P(WebSocketFrameRulesTest, ReservedBitsAndOpcodes) {
    std::vector<Row> rows = {
        {"RSV1 without an extension", clientFrame(kFin | kRsv1 | kText, "[]"), {closeWith(1002)}},
        {"RSV2", clientFrame(kFin | kRsv2 | kText, "[]"), {closeWith(1002)}},
        {"RSV3", clientFrame(kFin | kRsv3 | kText, "[]"), {closeWith(1002)}},
        {"RSV1 on a ping", clientFrame(kFin | kRsv1 | kPing, "x"), {closeWith(1002)}},
        {"RSV2 on a continuation",
         clientFrame(kText, "[") + clientFrame(kFin | kRsv2 | kCont, "]"),
         {closeWith(1002)}},
        {"binary message", clientFrame(kFin | kBinary, "[]"), {kReply}},
    };
    for (const unsigned char opcode : {0x3, 0x4, 0x5, 0x6, 0x7, 0xb, 0xc, 0xd, 0xe, 0xf}) {
        rows.push_back({"reserved opcode " + std::to_string(opcode),
                        clientFrame(static_cast<unsigned char>(kFin | opcode), ""),
                        {closeWith(1002)}});
    }
    checkAll(rows);
}

TEST_P(WebSocketFrameRulesTest, ControlFrames) {
    checkAll({
        {"ping is answered with its payload", clientFrame(kFin | kPing, "abc"), {pongWith("abc")}},
        {"ping of 125 bytes",
         clientFrame(kFin | kPing, std::string(125, 'p')),
         {pongWith(std::string(125, 'p'))}},
        {"ping of 126 bytes", clientFrame(kFin | kPing, std::string(126, 'p')), {closeWith(1002)}},
        {"fragmented ping", clientFrame(kPing, "x"), {closeWith(1002)}},
        {"unsolicited pong is ignored", clientFrame(kFin | kPong, "x") + text("[]"), {kReply}},
        {"ping between fragments",
         clientFrame(kText, "[") + clientFrame(kFin | kPing, "mid") +
             clientFrame(kFin | kCont, "]"),
         {pongWith("mid"), kReply}},
    });
}

TEST_P(WebSocketFrameRulesTest, CloseCodes) {
    std::vector<Row> rows = {
        {"close without a code", clientFrame(kFin | kClose, ""), {closeWith(1000)}},
        {"close with one byte", clientFrame(kFin | kClose, "\x03"), {closeWith(1002)}},
        {"close with a reason of 123 bytes",
         clientFrame(kFin | kClose, closePayload(1000, std::string(123, 'r'))),
         {closeWith(1000)}},
        {"close with an invalid UTF-8 reason",
         clientFrame(kFin | kClose, closePayload(1000, "\xff")),
         {closeWith(1002)}},
        {"close in the middle of a message",
         clientFrame(kText, "[") + clientFrame(kFin | kClose, closePayload(1000)),
         {closeWith(1000)}},
    };
    struct Code {
        int sent;
        int answered;
    };
    const Code codes[] = {
        {1000, 1000}, {1001, 1001}, {1003, 1003}, {1011, 1011},          {3000, 3000}, {4999, 4999},
        {999, 1002},  {1004, 1002}, {1005, 1002}, {1006, 1002},          {1015, 1002}, {1016, 1002},
        {2999, 1002}, {5000, 1002}, {5001, 1002}, {0x1388 + 0x77, 1002}, {65535, 1002}};
    for (const auto& code : codes) {
        rows.push_back({"close code " + std::to_string(code.sent),
                        clientFrame(kFin | kClose, closePayload(code.sent)),
                        {closeWith(code.answered)}});
    }
    checkAll(rows);
}

TEST_P(WebSocketFrameRulesTest, Fragmentation) {
    std::string hundredPieces = clientFrame(kText, "[");
    for (int i = 0; i < 98; ++i) {
        hundredPieces += clientFrame(kCont, " ");
    }
    hundredPieces += clientFrame(kFin | kCont, "]");
    checkAll({
        {"text in two fragments",
         clientFrame(kText, "[") + clientFrame(kFin | kCont, "]"),
         {kReply}},
        {"text in a hundred fragments", hundredPieces, {kReply}},
        {"empty fragments around the text",
         clientFrame(kText, "") + clientFrame(kCont, "[]") + clientFrame(kFin | kCont, ""),
         {kReply}},
        {"continuation without a message", clientFrame(kFin | kCont, "[]"), {closeWith(1002)}},
        {"new text while a message is open",
         clientFrame(kText, "[") + text("[]"),
         {closeWith(1002)}},
    });
}

TEST_P(WebSocketFrameRulesTest, Utf8) {
    checkAll({
        {"valid multi-byte text", text("[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]"), {kReply}},
        {"multi-byte character split across fragments",
         clientFrame(kText, "[\"\xe2\x82") + clientFrame(kFin | kCont, "\xac\"]"),
         {kReply}},
        {"byte 0xFF", text("[\"\xff\"]"), {closeWith(1007)}},
        {"overlong encoding", text("[\"\xc0\xaf\"]"), {closeWith(1007)}},
        {"surrogate half", text("[\"\xed\xa0\x80\"]"), {closeWith(1007)}},
        {"code point above U+10FFFF", text("[\"\xf4\x90\x80\x80\"]"), {closeWith(1007)}},
        {"truncated at the end of the message", text("[] \xe2\x82"), {closeWith(1007)}},
        {"invalid in a later fragment",
         clientFrame(kText, "[\"") + clientFrame(kFin | kCont, "\x80\"]"),
         {closeWith(1007)}},
    });
}

// Texts that are not Bayeux: each gets an error reply and the connection stays usable.
TEST_P(WebSocketFrameRulesTest, TextsThatAreNotBayeux) {
    std::vector<Row> rows;
    for (const char* payload :
         {"garbage{", "42", "{}", "[1, 2]", "[]", "[\"x\"]", "[{\"channel\": 5}]", "null",
          "\"text\"", "{\"channel\": \"/meta/nothing\", \"id\": \"m\"}"}) {
        rows.push_back({payload, text(payload), {kRefusal}});
    }
    checkAll(rows);
}

// A page need not wait for the 101 before its first frames: those read with the request are
// neither lost nor let past the frame rules.
TEST_P(WebSocketFrameRulesTest, FramesSentWithTheUpgradeRequest) {
    checkAll({
        {"a text", text("[]"), {kRefusal}, true},
        {"a ping", clientFrame(kFin | kPing, "early"), {pongWith("early")}, true},
        {"a text larger than a read", text(jsonOfSize(40 * 1024)), {kRefusal}, true},
        {"close code 5000",
         clientFrame(kFin | kClose, closePayload(5000)),
         {closeWith(1002)},
         true},
    });
}

// The rules hold however the bytes are cut into TCP segments (or TLS records).
TEST_P(WebSocketFrameRulesTest, RulesHoldWhenFramesArriveByteByByte) {
    struct Case {
        const char* name;
        std::string bytes;
        int code;  // 0: a reply is expected
    };
    const Case cases[] = {
        {"text", text("[]"), 0},
        {"64-bit length with its top bit set", clientHeader64(kFin | kText, ~0ull), 1002},
        {"close code 5000", clientFrame(kFin | kClose, closePayload(5000)), 1002},
        {"close code 4999", clientFrame(kFin | kClose, closePayload(4999)), 4999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection;
        ASSERT_TRUE(connect(connection));
        ASSERT_EQ(connection.upgrade(port_), 101);
        for (const char byte : c.bytes) {
            ASSERT_TRUE(connection.send(std::string(1, byte)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto frame = connection.readMessage();
        if (c.code == 0) {
            EXPECT_EQ(frame.opcode, kText);
        } else {
            EXPECT_EQ(frame.opcode, kClose);
            EXPECT_EQ(frame.closeCode(), c.code);
        }
    }
}

// What reaches the TLS port without a finished TLS handshake.
class TlsPortTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        server_ = makeServer(Transport::tls);
        port_ = server_->start();
    }
    void TearDown() override {
        server_.reset();
        HostTest::TearDown();
    }

    std::unique_ptr<orlix::bridge::BayeuxServer> server_;
    std::uint16_t port_ = 0;
};

// Someone who typed http:// learns which address to use, in the clear, and nothing more: the
// answer names only a name of the server's own, and the connection ends.
TEST_F(TlsPortTest, PlainHttpGetsA400ThatNamesTheHttpsAddress) {
    const auto own = "127.0.0.1:" + std::to_string(port_);
    struct Case {
        const char* name;
        std::string request;
        std::string text;
    };
    const std::string named = "This port speaks HTTPS; use https://" + own + "/ instead.\n";
    const std::string unnamed = "This port speaks HTTPS; use an https:// address instead.\n";
    const Case cases[] = {
        {"a page request", "GET /?token=secret HTTP/1.1\r\nHost: " + own + "\r\n\r\n", named},
        {"the upgrade", orlix::testing::upgradeRequest(port_), named},
        {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: " + own + "\r\n\r\n", named},
        {"a name the server does not answer to", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n",
         unnamed},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", unnamed},
        {"not HTTP", "hello\r\n\r\n", unnamed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection;
        ASSERT_TRUE(connection.openAndConnect(port_));
        connection.send(c.request);
        const auto answer = connection.readUntilClosed();
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0U) << answer;
        EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
            << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.text);
        EXPECT_EQ(answer.find("secret"), std::string::npos) << answer;
        EXPECT_NE(connection.end(), RawConnection::End::timedOut);
    }
    // TLS still works on the port.
    TlsClientContext client(TestCertificate::shared().certificate());
    RawConnection tls;
    ASSERT_TRUE(tls.openAndConnect(port_));
    ASSERT_TRUE(tls.startTls(client));
    EXPECT_EQ(tls.upgrade(port_), 101);
}

// A browser that does not trust the certificate ends every handshake of a page load: the log
// gets the first in full and then summaries, as for other refusals.
TEST_F(TlsPortTest, FailedHandshakesAreSummarisedLikeOtherRefusals) {
    server_.reset();
    const auto log = std::make_shared<alm::utils::MemoryOutput>();
    alm::utils::LoggerConfig::initialize().addOutput(log);
    orlix::bridge::BayeuxServerOptions options;
    options.token = "frame-rules-token";
    options.tlsCertificate = TestCertificate::shared().certificate();
    options.tlsKey = TestCertificate::shared().key();
    options.refusalLogInterval = std::chrono::hours(1);  // one burst for the whole test
    orlix::bridge::BayeuxServer server(options);
    const auto port = server.start();
    TlsClientContext client(TestCertificate::shared().certificate());
    constexpr int kHandshakes = 12;
    for (int i = 0; i < kHandshakes; ++i) {
        RawConnection connection;
        ASSERT_TRUE(connection.openAndConnect(port));
        // The certificate does not name this host: the client ends the handshake.
        EXPECT_FALSE(connection.startTls(client, "other.example"));
    }
    // Every one is counted (the metrics say so) before the stop writes what is still counted.
    const auto counted =
        "orlix_refusals_total{reason=\"tls_handshake\"} " + std::to_string(kHandshakes) + "\n";
    bool allCounted = false;
    for (int attempt = 0; attempt < 100 && !allCounted; ++attempt) {
        RawConnection metrics;
        ASSERT_TRUE(metrics.openAndConnect(port) && metrics.startTls(client));
        metrics.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nAuthorization: Bearer " + options.token +
                     "\r\nConnection: close\r\n\r\n");
        allCounted = metrics.readUntilClosed().find(counted) != std::string::npos;
        if (!allCounted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(allCounted);
    server.stop();
    const auto records = log->records();
    alm::utils::LoggerConfig::shutdown();
    std::vector<std::string> lines;
    for (const auto& record : records) {
        if (record.text.find("handshake") != std::string::npos) {
            lines.push_back(record.text);
        }
    }
    ASSERT_EQ(lines.size(), 2U) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("The TLS handshake with 127.0.0.1:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(std::to_string(kHandshakes - 1) +
                            " more refusals in the last 3600 s: TLS handshake " +
                            std::to_string(kHandshakes - 1)),
              std::string::npos)
        << lines[1];
}

// A client that opens a TLS handshake and never finishes it does not hold its connection
// past the server's handshake deadline (10 s).
TEST_F(TlsPortTest, UnfinishedHandshakeIsDropped) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"nothing sent", ""},
        // A handshake record announcing a 512-byte ClientHello, cut after its version.
        {"a ClientHello cut short",
         std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
    };
    // All at once, so that the test waits for one deadline, not one per case.
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (const auto& c : cases) {
        connections.push_back(std::make_unique<RawConnection>());
        ASSERT_TRUE(connections.back()->openAndConnect(port_));
        ASSERT_TRUE(connections.back()->send(c.bytes));
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto answer = connections[i]->readUntilClosed(std::chrono::seconds(30));
        EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
        EXPECT_NE(connections[i]->end(), RawConnection::End::timedOut)
            << "the connection is still open";
    }
}

}  // namespace

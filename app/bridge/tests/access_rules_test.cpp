// Which Host and Origin a request may carry, and what a refused one gets: one row per case,
// each sent twice as a real request to a running server — as a request for the page (GET /)
// and as the WebSocket upgrade at /cometd — since both must follow the same rules. A refusal
// is an HTML page naming what was refused and the option that allows it; a burst of refusals
// costs the log a bounded number of lines.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "RawConnection.hpp"
#include "alm/utils/LogOutputs.hpp"
#include "alm/utils/LoggerConfig.hpp"
#include "bridge/BayeuxServer.hpp"
#include "bridge/transport/HtmlText.hpp"
#include "bridge/transport/RefusalLog.hpp"
#include "support/HostTest.hpp"

namespace {

namespace fs = std::filesystem;
using orlix::bridge::BayeuxServer;
using orlix::bridge::BayeuxServerOptions;
using orlix::testing::RawConnection;

enum class Verdict { Allowed, HostRefused, OriginRefused };

struct Row {
    std::string name;
    // "PORT" stands for the server's port, "OTHER" for another one (a tunnel's, say).
    std::string host;
    std::optional<std::string> origin;
    Verdict verdict;
    // Further header lines ("Name: value\r\n" each), and the refused value when it is not the
    // Host or the Origin (a forwarded host).
    std::string fields = {};
    std::optional<std::string> refused = {};
};

std::string replaced(std::string text, const std::string& word, const std::string& by) {
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size())) {
        text.replace(at, word.size(), by);
    }
    return text;
}

std::string originLine(const std::optional<std::string>& origin) {
    return origin ? "Origin: " + *origin + "\r\n" : "";
}

std::string pageRequest(const std::string& host, const std::optional<std::string>& origin,
                        const std::string& fields = "") {
    return "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + originLine(origin) + fields + "\r\n";
}

std::string upgradeRequest(const std::string& host, const std::optional<std::string>& origin,
                           const std::string& fields = "") {
    return "GET /cometd HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           originLine(origin) + fields + "\r\n";
}

TEST(HtmlTextTest, WritesTheCharactersThatEndATextOrAnAttributeAsReferences) {
    EXPECT_EQ(orlix::bridge::escapedForHtml(R"(<a href="x" title='y'>&amp;</a> ok)"),
              "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt; ok");
}

class HttpAccessRulesTest : public orlix::testing::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        root_ = fs::temp_directory_path() / ("orlix-access-rules-" + std::to_string(::getpid()));
        fs::create_directories(root_);
        std::ofstream(root_ / "index.html") << "<p>home</p>";
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(root_);
        HostTest::TearDown();
    }

    void startServer(BayeuxServerOptions options) {
        options.token = "access-rules-token";
        options.staticRoot = root_;
        address_ = options.address == "0.0.0.0" ? "127.0.0.1" : options.address;
        server_ = std::make_unique<BayeuxServer>(options);
        port_ = server_->start();
    }

    // Sends `request` on a fresh connection; the status, and the response's head and (for a
    // refusal, which ends the connection) its body.
    int exchange(const std::string& request, std::string* head, std::string* body) {
        RawConnection connection;
        EXPECT_TRUE(connection.openAndConnect(port_, address_));
        connection.send(request);
        const int status = connection.readResponseHead(head);
        if (status == 403) {
            *body = connection.readUntilClosed();
        }
        return status;
    }

    void checkAll(const std::vector<Row>& rows) {
        const auto own = std::to_string(port_);
        const auto other = std::to_string(port_ == 65535 ? 1 : port_ + 1);
        for (const auto& row : rows) {
            const auto host = replaced(replaced(row.host, "PORT", own), "OTHER", other);
            const auto origin =
                row.origin
                    ? std::optional(replaced(replaced(*row.origin, "PORT", own), "OTHER", other))
                    : std::nullopt;
            const auto fields = replaced(row.fields, "PORT", own);
            for (const bool upgrade : {false, true}) {
                SCOPED_TRACE(row.name + (upgrade ? " (upgrade)" : " (page)"));
                std::string head;
                std::string body;
                const int status = exchange(upgrade ? upgradeRequest(host, origin, fields)
                                                    : pageRequest(host, origin, fields),
                                            &head, &body);
                if (row.verdict == Verdict::Allowed) {
                    EXPECT_EQ(status, upgrade ? 101 : 200) << head << body;
                    continue;
                }
                ASSERT_EQ(status, 403) << head;
                checkRefusalPage(
                    head, body,
                    row.refused.value_or(row.verdict == Verdict::HostRefused ? host : *origin),
                    row.verdict);
            }
        }
    }

    static void checkRefusalPage(const std::string& head, const std::string& body,
                                 const std::string& value, Verdict verdict) {
        EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos)
            << head;
        EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Content-Security-Policy: frame-ancestors 'self'\r\n"),
                  std::string::npos)
            << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos)
            << head;
        const bool host = verdict == Verdict::HostRefused;
        EXPECT_NE(body.find(host ? "(its Host)" : "(its Origin)"), std::string::npos) << body;
        EXPECT_NE(body.find(host ? "--allow-host NAME" : "--allow-origin ORIGIN"),
                  std::string::npos)
            << body;
        const auto shown =
            value.empty() ? std::string("(empty)") : orlix::bridge::escapedForHtml(value);
        EXPECT_NE(body.find("<code>" + shown + "</code>"), std::string::npos) << body;
    }

    fs::path root_;
    std::unique_ptr<BayeuxServer> server_;
    std::string address_;
    std::uint16_t port_ = 0;
};

TEST_F(HttpAccessRulesTest, HostAndOriginOnTheDefaultAddress) {
    BayeuxServerOptions options;
    options.allowedHosts = {"dash.example", "proxy.example:8443"};
    options.allowedOrigins = {"https://dash.example"};
    startServer(options);
    const auto allowed = Verdict::Allowed;
    const auto host = Verdict::HostRefused;
    const auto origin = Verdict::OriginRefused;
    checkAll({
        // Loopback names on any port (a tunnel's or a forwarder's) and without one.
        {"127.0.0.1 on the server's port", "127.0.0.1:PORT", std::nullopt, allowed},
        {"127.0.0.1 on another port", "127.0.0.1:OTHER", std::nullopt, allowed},
        {"127.0.0.1 without a port", "127.0.0.1", std::nullopt, allowed},
        {"localhost on the server's port", "localhost:PORT", std::nullopt, allowed},
        {"localhost in capitals on another port", "LocalHost:OTHER", std::nullopt, allowed},
        {"localhost without a port", "localhost", std::nullopt, allowed},
        {"[::1] on another port", "[::1]:OTHER", std::nullopt, allowed},
        {"[::1] without a port", "[::1]", std::nullopt, allowed},
        // Names the user allowed.
        {"allowed name on any port", "DASH.example:9000", std::nullopt, allowed},
        {"allowed name without a port", "dash.example", std::nullopt, allowed},
        {"allowed name on its port", "proxy.example:8443", std::nullopt, allowed},
        {"allowed name on another port", "proxy.example:8444", std::nullopt, host},
        {"allowed name without its port", "proxy.example", std::nullopt, host},
        // Names a rebinding site would send, and names that only look like ours.
        {"another site", "evil.example:PORT", std::nullopt, host},
        {"ours as a subdomain of another", "127.0.0.1.evil.example:PORT", std::nullopt, host},
        {"localhost as a subdomain of another", "localhost.evil.example", std::nullopt, host},
        {"localhost with a trailing dot", "localhost.:PORT", std::nullopt, host},
        {"an allowed name's subdomain", "x.dash.example", std::nullopt, host},
        {"empty", "", std::nullopt, host},
        {"a user part", "127.0.0.1:PORT@evil.example", std::nullopt, host},
        {"a user part before the name", "evil@127.0.0.1:PORT", std::nullopt, host},
        {"short IPv4 form", "127.1:PORT", std::nullopt, host},
        {"another loopback address", "127.0.0.2:PORT", std::nullopt, host},
        {"the wildcard address", "0.0.0.0:PORT", std::nullopt, host},
        {"markup in the name", "<b>x</b>", std::nullopt, host},
        // Malformed ports.
        {"empty port", "127.0.0.1:", std::nullopt, host},
        {"port 0", "127.0.0.1:0", std::nullopt, host},
        {"port past 65535", "127.0.0.1:65536", std::nullopt, host},
        {"port with a leading zero", "127.0.0.1:0PORT", std::nullopt, host},
        {"port with a sign", "127.0.0.1:+PORT", std::nullopt, host},
        {"port and a path", "127.0.0.1:PORT/", std::nullopt, host},
        {"two ports", "127.0.0.1:PORT:PORT", std::nullopt, host},
        // IPv6 forms other than our own.
        {"::1 without brackets", "::1", std::nullopt, host},
        {"[::1 unclosed", "[::1", std::nullopt, host},
        {"::1 written out", "[0:0:0:0:0:0:0:1]:PORT", std::nullopt, host},
        {"IPv4-mapped loopback", "[::ffff:127.0.0.1]:PORT", std::nullopt, host},
        {"::1 with a zone", "[::1%25lo]:PORT", std::nullopt, host},
        {"empty brackets", "[]:PORT", std::nullopt, host},
        // The Origin is the request's own address: scheme, name and port.
        {"own origin", "127.0.0.1:PORT", "http://127.0.0.1:PORT", allowed},
        {"own origin through a tunnel", "localhost:OTHER", "http://localhost:OTHER", allowed},
        {"own origin, name in other letter case", "localhost:PORT", "http://LOCALHOST:PORT",
         allowed},
        {"own origin without a port", "127.0.0.1", "http://127.0.0.1", allowed},
        {"own origin naming the default port", "127.0.0.1", "http://127.0.0.1:80", allowed},
        {"own IPv6 origin", "[::1]:PORT", "http://[::1]:PORT", allowed},
        {"another loopback port", "127.0.0.1:PORT", "http://127.0.0.1:OTHER", origin},
        {"another loopback name", "127.0.0.1:PORT", "http://localhost:PORT", origin},
        {"the Host's port missing from the Origin", "127.0.0.1:PORT", "http://127.0.0.1", origin},
        {"another scheme", "127.0.0.1:PORT", "https://127.0.0.1:PORT", origin},
        {"another site", "127.0.0.1:PORT", "http://evil.example", origin},
        {"null", "127.0.0.1:PORT", "null", origin},
        {"empty", "127.0.0.1:PORT", "", origin},
        {"with a path", "127.0.0.1:PORT", "http://127.0.0.1:PORT/", origin},
        {"quotes and markup", "127.0.0.1:PORT", "http://\"a\"<i>", origin},
        // Origins the user allowed, and the allowed names' own.
        {"allowed origin", "dash.example", "https://dash.example", allowed},
        {"allowed origin naming its default port", "dash.example", "https://dash.example:443",
         allowed},
        {"allowed origin on another port", "dash.example", "https://dash.example:8443", origin},
        {"allowed name's own origin", "dash.example:9000", "http://dash.example:9000", allowed},
        {"allowed name's origin over another scheme", "dash.example:9000",
         "https://dash.example:9000", origin},
    });
}

TEST_F(HttpAccessRulesTest, TheBoundAddressIsANameOfItsOwn) {
    BayeuxServerOptions options;
    options.address = "127.0.0.2";
    startServer(options);
    checkAll({
        {"the bound address on its port", "127.0.0.2:PORT", std::nullopt, Verdict::Allowed},
        {"its own origin", "127.0.0.2:PORT", "http://127.0.0.2:PORT", Verdict::Allowed},
        {"the bound address on another port", "127.0.0.2:OTHER", std::nullopt,
         Verdict::HostRefused},
        {"the bound address without its port", "127.0.0.2", std::nullopt, Verdict::HostRefused},
        {"loopback names still", "localhost:OTHER", std::nullopt, Verdict::Allowed},
    });
}

// A wildcard listens on every address of the machine: none of them is a name of its own.
TEST_F(HttpAccessRulesTest, AWildcardAddressAddsNoName) {
    BayeuxServerOptions options;
    options.address = "0.0.0.0";
    startServer(options);
    checkAll({
        {"the wildcard", "0.0.0.0:PORT", std::nullopt, Verdict::HostRefused},
        {"another address of the machine", "192.0.2.2:PORT", std::nullopt, Verdict::HostRefused},
        {"loopback", "127.0.0.1:PORT", std::nullopt, Verdict::Allowed},
    });
}

// "*" turns the Host check off; the Origin must still be the request's own.
TEST_F(HttpAccessRulesTest, AnyHostStillNeedsItsOwnOrigin) {
    BayeuxServerOptions options;
    options.allowedHosts = {"*"};
    startServer(options);
    checkAll({
        {"any name", "evil.example:PORT", std::nullopt, Verdict::Allowed},
        {"even a malformed one", "a b", std::nullopt, Verdict::Allowed},
        {"its own origin", "machine.example", "http://machine.example", Verdict::Allowed},
        {"another origin", "machine.example", "http://evil.example", Verdict::OriginRefused},
    });
}

// A proxy that serves the page over HTTPS reaches the server over HTTP: the scheme and host it
// names stand for the browser's, strictly read, and only when the proxy is trusted.
TEST_F(HttpAccessRulesTest, BehindATrustedProxyTheForwardedSchemeAndHostAreTheBrowsers) {
    BayeuxServerOptions options;
    options.allowedHosts = {"tools.example.org"};
    options.trustedProxies = {"127.0.0.1"};
    startServer(options);
    const auto allowed = Verdict::Allowed;
    const auto host = Verdict::HostRefused;
    const auto origin = Verdict::OriginRefused;
    const std::string name = "tools.example.org";
    const std::string https = "https://tools.example.org";
    const std::string proto = "X-Forwarded-Proto: https\r\n";
    const std::string own = "127.0.0.1:PORT";
    checkAll({
        {"HTTPS at the proxy, unnamed", name, https, origin},
        {"HTTPS at the proxy", name, https, allowed, proto},
        {"in capitals", name, https, allowed, "X-Forwarded-Proto: HTTPS\r\n"},
        {"on a port of its own", name + ":8443", https + ":8443", allowed, proto},
        {"naming the default port", name, https + ":443", allowed, proto},
        {"a page of plain HTTP", name, "http://tools.example.org", origin, proto},
        {"another site's page", name, "https://evil.example", origin, proto},
        {"the nearest proxy's entry counts", name, https, allowed,
         "X-Forwarded-Proto: http, https\r\n"},
        {"the nearest proxy's entry counts, not the browser's", name, https, origin,
         "X-Forwarded-Proto: https\r\nX-Forwarded-Proto: http\r\n"},
        {"another scheme", name, "ftp://tools.example.org", origin, "X-Forwarded-Proto: ftp\r\n"},
        {"a scheme with more to it", name, https, origin, "X-Forwarded-Proto: https:\r\n"},
        {"the host named apart", own, https, allowed, proto + "X-Forwarded-Host: " + name + "\r\n"},
        {"the host named apart, the Origin the proxy's", own, "https://127.0.0.1:PORT", origin,
         proto + "X-Forwarded-Host: " + name + "\r\n"},
        {"a forwarded host of no allowed name", own, std::nullopt, host,
         "X-Forwarded-Host: evil.example\r\n", "evil.example"},
        {"a malformed forwarded host counts for nothing", own, "https://127.0.0.1:PORT", allowed,
         proto + "X-Forwarded-Host: a b\r\n"},
        {"a forwarded host with a path counts for nothing", own, std::nullopt, allowed,
         "X-Forwarded-Host: evil.example/x\r\n"},
        {"the Host is checked still", "evil.example", "https://evil.example", host,
         proto + "X-Forwarded-Host: " + name + "\r\n"},
        // The standard field.
        {"Forwarded", name, https, allowed, "Forwarded: for=192.0.2.1;proto=https\r\n"},
        {"Forwarded, quoted, with the host", own, https, allowed,
         "Forwarded: for=\"[2001:db8::1]\";proto=\"https\";host=\"" + name + "\"\r\n"},
        {"Forwarded, names in capitals", name, https, allowed, "Forwarded: Proto=https\r\n"},
        {"Forwarded, its last element counts", name, https, origin,
         "Forwarded: proto=https, proto=http\r\n"},
        {"Forwarded, unclosed quote", name, https, origin, "Forwarded: proto=\"https\r\n"},
        {"Forwarded, no value", name, https, origin, "Forwarded: proto\r\n"},
        {"X-Forwarded-Proto wins over Forwarded", name, https, origin,
         "X-Forwarded-Proto: http\r\nForwarded: proto=https\r\n"},
    });
}

TEST_F(HttpAccessRulesTest, FromAnyOtherPeerTheForwardedFieldsCountForNothing) {
    BayeuxServerOptions options;
    options.allowedHosts = {"tools.example.org"};
    options.trustedProxies = {"127.0.0.2"};
    startServer(options);
    checkAll({
        {"a scheme", "tools.example.org", "https://tools.example.org", Verdict::OriginRefused,
         "X-Forwarded-Proto: https\r\nForwarded: proto=https\r\n"},
        {"a host", "127.0.0.1:PORT", std::nullopt, Verdict::Allowed,
         "X-Forwarded-Host: evil.example\r\n"},
    });
}

// What the page itself asks for (its modules, its long-polling requests) is refused with one
// line of text the page can show; a navigation gets the page.
TEST_F(HttpAccessRulesTest, ARefusedRequestOfThePageGetsItsReasonInOneLine) {
    startServer({});
    const auto own = "127.0.0.1:" + std::to_string(port_);
    struct Case {
        const char* name;
        std::string request;
        std::string reason;  // empty: the HTML page
    };
    const Case cases[] = {
        {"a module, of another origin",
         "GET /app/main.js HTTP/1.1\r\nHost: " + own +
             "\r\nOrigin: https://tools.example.org\r\nSec-Fetch-Dest: script\r\n\r\n",
         "The dashboard server refused this request: the page's origin "
         "'https://tools.example.org' is not the address the request was sent to (start it with "
         "--allow-origin ORIGIN, or --trusted-proxy ADDRESS for a proxy that names the scheme in "
         "X-Forwarded-Proto).\n"},
        {"a long-polling request, to another name",
         "POST /cometd HTTP/1.1\r\nHost: evil.example\r\nSec-Fetch-Dest: empty\r\n"
         "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n[]",
         "The dashboard server refused this request: it does not answer to the name "
         "'evil.example' (start it with --allow-host NAME for that name).\n"},
        {"a navigation", "GET / HTTP/1.1\r\nHost: evil.example\r\nSec-Fetch-Dest: document\r\n\r\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string head;
        std::string body;
        ASSERT_EQ(exchange(c.request, &head, &body), 403) << head;
        if (c.reason.empty()) {
            EXPECT_NE(head.find("Content-Type: text/html"), std::string::npos) << head;
            continue;
        }
        EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
            << head;
        EXPECT_EQ(body, c.reason);
    }
}

TEST_F(HttpAccessRulesTest, MalformedAllowedHostsAndOriginsAreRefusedAtStart) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
        {{""}, {}},
        {{"evil example"}, {}},
        {{"::1"}, {}},
        {{"[::1"}, {}},
        {{"[not:an:address]"}, {}},
        {{"name:0"}, {}},
        {{}, {"dash.example"}},
        {{}, {"ftp://dash.example"}},
        {{}, {"https://dash.example/"}},
        {{}, {"*"}},
    };
    for (const auto& [hosts, origins] : cases) {
        SCOPED_TRACE((hosts.empty() ? "origin " + origins[0] : "host " + hosts[0]));
        BayeuxServerOptions options;
        options.token = "t";
        options.allowedHosts = hosts;
        options.allowedOrigins = origins;
        BayeuxServer server(options);
        EXPECT_THROW(server.start(), std::invalid_argument);
    }
}

std::size_t countOf(const std::vector<alm::utils::LogRecord>& records, const std::string& part) {
    std::size_t count = 0;
    for (const auto& record : records) {
        count += record.text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

TEST_F(HttpAccessRulesTest, ABurstOfRefusalsCostsTheLogABoundedNumberOfLines) {
    const auto log = std::make_shared<alm::utils::MemoryOutput>();
    alm::utils::LoggerConfig::initialize().addOutput(log);
    startServer({});
    constexpr int kRefusals = 120;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRefusals; ++i) {
        const bool hostRefused = i % 2 == 0;
        std::string head;
        std::string body;
        const auto own = "127.0.0.1:" + std::to_string(port_);
        ASSERT_EQ(exchange(hostRefused ? pageRequest("evil.example\xE9" + std::to_string(i), {})
                                       : upgradeRequest(own, "http://evil.example"),
                           &head, &body),
                  403);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Writes what is still counted.
    server_->stop();
    const auto records = log->records();
    alm::utils::LoggerConfig::shutdown();

    // The first refusal in full, its value escaped; the rest in summaries.
    EXPECT_EQ(countOf(records, "Refused a request from 127.0.0.1:"), 1u);
    EXPECT_EQ(countOf(records, "its Host 'evil.example\\xE90'"), 1u);
    const std::regex summary(R"((\d+) more refusals? in the last 10 s: (.*))");
    const auto countOfKind = [](const std::string& kinds, const std::string& kind) {
        std::smatch match;
        return std::regex_search(kinds, match, std::regex(kind + R"( (\d+))")) ? std::stoi(match[1])
                                                                               : 0;
    };
    int more = 0;
    int hosts = 0;
    int origins = 0;
    std::size_t summaries = 0;
    for (const auto& record : records) {
        std::smatch match;
        if (std::regex_search(record.text, match, summary)) {
            ++summaries;
            more += std::stoi(match[1]);
            hosts += countOfKind(match[2], "Host");
            origins += countOfKind(match[2], "Origin");
        }
    }
    EXPECT_EQ(more, kRefusals - 1);
    EXPECT_EQ(hosts, kRefusals / 2 - 1);
    EXPECT_EQ(origins, kRefusals / 2);
    // One summary per interval the burst lasted, and the one the stop wrote.
    EXPECT_GE(summaries, 1u);
    EXPECT_LE(summaries, 2u + static_cast<std::size_t>(elapsed / std::chrono::seconds(10)));
}

// The summariser alone, on an io_context of the test's own: nothing runs until the test runs
// it, so the order of refusals and interval ends is the test's.
TEST(HttpRefusalLog, FirstRefusalInFullThenOneSummaryPerIntervalUntilAQuietOne) {
    boost::asio::io_context io;
    std::vector<std::string> lines;
    const auto log = std::make_shared<orlix::bridge::RefusalLog>(
        io.get_executor(), std::chrono::milliseconds(20),
        [&lines](std::string_view line) { lines.emplace_back(line); });

    log->record("Host", "first");
    for (int i = 0; i < 99; ++i) {
        log->record(i % 3 == 0 ? "Origin" : "Host", "not written");
    }
    EXPECT_EQ(lines, std::vector<std::string>{"first"});
    // The interval ends with its summary; the next one, quiet, ends the burst.
    io.run();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "99 more refusals in the last 20 ms: Origin 33, Host 66");

    log->record("Origin", "after the burst");
    log->record("Host", "counted");
    log->flush();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "first", "99 more refusals in the last 20 ms: Origin 33, Host 66",
                         "after the burst", "1 more refusal in the last 20 ms: Host 1"}));
    // A flush ends the burst too.
    log->record("Host", "next burst");
    EXPECT_EQ(lines.back(), "next burst");
}

}  // namespace

// The bounds on connections that are not pages yet, and what they are fitted to: which pending
// connection makes room for a newcomer, which client a connection speaks for behind a trusted
// proxy, and how the page and pending bounds shrink to the descriptors the process may open.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/DescriptorBudget.hpp"
#include "bridge/transport/ClientAddress.hpp"
#include "bridge/transport/PendingConnections.hpp"

namespace {

using orlix::bridge::DescriptorBudget;
using orlix::bridge::PendingConnections;
using Bound = PendingConnections::AddressBound;
namespace asio = boost::asio;
namespace http = boost::beast::http;

struct NamedConnection : orlix::bridge::Connection {
    explicit NamedConnection(std::string connectionName) : name(std::move(connectionName)) {}
    void abort() override {}
    std::string name;
};

// A pool and the connections it was given, by name.
class Pool {
  public:
    explicit Pool(PendingConnections::Limits limits) : pending_(limits) {}

    // Admits `name` from `address`; the name of the one that made room, or "".
    std::string admit(const std::string& name, const std::string& address,
                      Bound bound = Bound::Applies) {
        auto& connection = connections_[name];
        connection = std::make_shared<NamedConnection>(name);
        return nameOf(pending_.admit(connection, address, bound));
    }
    std::string readdress(const std::string& name, const std::string& address) {
        return nameOf(pending_.readdress(connections_.at(name).get(), address, Bound::Applies));
    }
    void leave(const std::string& name) { pending_.leave(connections_.at(name).get()); }
    const PendingConnections& pending() const { return pending_; }

  private:
    static std::string nameOf(const PendingConnections::Dropped& dropped) {
        const auto* named = static_cast<const NamedConnection*>(dropped.connection.get());
        return named ? named->name : "";
    }

    PendingConnections pending_;
    std::map<std::string, std::shared_ptr<NamedConnection>> connections_;
};

TEST(PendingConnectionsTest, ANewcomerTakesTheRoomOfTheOldestOfTheAddressThatHoldsTheMost) {
    Pool pool({.total = 4, .perAddress = 2});
    struct Step {
        const char* name;
        const char* address;
        const char* dropped;
    };
    const Step steps[] = {
        {"a1", "A", ""},   {"a2", "A", ""},
        {"a3", "A", "a1"},                   // A at its own bound: its oldest goes
        {"b1", "B", ""},   {"c1", "C", ""},  // four in all
        {"d1", "D", "a2"},                   // all full: A holds the most
        {"b2", "B", "a3"},                   // equals: the oldest of them goes
        {"b3", "B", "b1"},                   // B at its own bound
        {"e1", "E", "b2"},                   // B holds the most
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(pool.admit(step.name, step.address), step.dropped);
    }
    EXPECT_EQ(pool.pending().size(), 4u);
    // One leaving makes room without dropping anyone.
    pool.leave("c1");
    EXPECT_EQ(pool.admit("f1", "F"), "");
}

TEST(PendingConnectionsTest, AFloodFromOneAddressPushesOutOnlyItsOwnConnections) {
    Pool pool({.total = 48, .perAddress = 16});
    int others = 0;
    for (int i = 0; i < 2000; ++i) {
        // Every 50th newcomer comes from an address of its own; the rest from the flood's.
        const bool flood = i % 50 != 0;
        const auto name = (flood ? "flood #" : "other #") + std::to_string(i);
        const auto dropped =
            pool.admit(name, flood ? "10.9.9.9" : "10.0.0." + std::to_string(++others));
        ASSERT_TRUE(dropped.empty() || dropped.starts_with("flood"))
            << name << " dropped " << dropped;
    }
    for (int i = 1; i <= others; ++i) {
        EXPECT_EQ(pool.pending().countFrom("10.0.0." + std::to_string(i)), 1u) << i;
    }
    EXPECT_EQ(pool.pending().countFrom("10.9.9.9"), 48u - others);
}

TEST(PendingConnectionsTest, AProxysConnectionsJoinTheirClientsOnceTheirRequestsAreRead) {
    Pool pool({.total = 10, .perAddress = 2});
    // From a trusted proxy, the per-address bound is off until the client is known.
    for (const char* name : {"p1", "p2", "p3", "p4"}) {
        EXPECT_EQ(pool.admit(name, "192.0.2.1", Bound::Off), "") << name;
    }
    EXPECT_EQ(pool.readdress("p1", "203.0.113.7"), "");
    EXPECT_EQ(pool.readdress("p2", "203.0.113.7"), "");
    EXPECT_EQ(pool.readdress("p3", "203.0.113.7"), "p1");  // that client at its bound
    EXPECT_EQ(pool.readdress("p4", "198.51.100.2"), "");
    EXPECT_EQ(pool.pending().countFrom("192.0.2.1"), 0u);
    EXPECT_EQ(pool.pending().countFrom("203.0.113.7"), 2u);
    EXPECT_EQ(pool.pending().size(), 3u);
}

http::request<http::string_body> requestWith(const std::vector<std::string>& forwardedFor) {
    http::request<http::string_body> request{http::verb::get, "/cometd", 11};
    for (const auto& value : forwardedFor) {
        request.insert("X-Forwarded-For", value);
    }
    return request;
}

TEST(ClientAddressTest, OnlyATrustedProxysOwnEntryNamesTheClient) {
    const auto proxies = orlix::bridge::parseTrustedProxies({"127.0.0.1", "fd00::5"});
    struct Row {
        const char* name;
        const char* peer;
        std::vector<std::string> forwardedFor;
        const char* client;
    };
    const Row rows[] = {
        {"untrusted peer", "10.0.0.5", {"203.0.113.7"}, "10.0.0.5"},
        {"no field", "127.0.0.1", {}, "127.0.0.1"},
        {"one entry", "127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
        {"the last entry", "127.0.0.1", {"198.51.100.1, 203.0.113.7"}, "203.0.113.7"},
        {"of the last field", "127.0.0.1", {"1.1.1.1", "2.2.2.2,203.0.113.7"}, "203.0.113.7"},
        {"spaces around", "127.0.0.1", {" 198.51.100.1 ,  203.0.113.7  "}, "203.0.113.7"},
        {"IPv6", "127.0.0.1", {"2001:db8::1"}, "2001:db8::1"},
        {"IPv4-mapped", "127.0.0.1", {"::ffff:203.0.113.7"}, "203.0.113.7"},
        {"proxy over IPv6", "fd00::5", {"203.0.113.7"}, "203.0.113.7"},
        {"proxy IPv4-mapped", "::ffff:127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
        {"a name", "127.0.0.1", {"client.example"}, "127.0.0.1"},
        {"with a port", "127.0.0.1", {"203.0.113.7:5000"}, "127.0.0.1"},
        {"IPv6 in brackets", "127.0.0.1", {"[2001:db8::1]"}, "127.0.0.1"},
        {"empty", "127.0.0.1", {""}, "127.0.0.1"},
        {"empty last entry", "127.0.0.1", {"203.0.113.7,"}, "127.0.0.1"},
        {"spoofed first, malformed last", "127.0.0.1", {"203.0.113.7, x"}, "127.0.0.1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(orlix::bridge::clientAddressOf(asio::ip::make_address(row.peer),
                                                 requestWith(row.forwardedFor), proxies),
                  row.client);
    }
    EXPECT_THROW(orlix::bridge::parseTrustedProxies({"proxy.lan"}), std::invalid_argument);
}

TEST(DescriptorBudgetTest, BoundsShrinkToTheDescriptorsLeft) {
    struct Row {
        const char* name;
        std::size_t limit, inUse, pending, pages;
        std::size_t fittedPending, fittedPages;
    };
    const Row rows[] = {
        {"the defaults at 20,000", 20000, 20, 512, 10000, 512, 10000},
        {"the defaults, just room", 10000 + 512 + 84, 20, 512, 10000, 512, 10000},
        {"pages lowered", 2456, 20, 512, 10000, 512, 2456 - 84 - 512},
        {"the usual 1,024", 1024, 16, 512, 10000, 472, 1024 - 80 - 472},
        {"small bounds kept", 1024, 16, 8, 100, 8, 100},
        {"nothing left", 64, 10, 512, 10000, 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto budget = DescriptorBudget::fit(row.limit, row.inUse, row.pending, row.pages);
        EXPECT_EQ(budget.pending, row.fittedPending);
        EXPECT_EQ(budget.pages, row.fittedPages);
        if (row.limit > row.inUse + DescriptorBudget::kSpare) {
            EXPECT_LE(row.inUse + DescriptorBudget::kSpare + budget.pending + budget.pages,
                      row.limit);
        }
    }
}

}  // namespace

// The bridge's counters and their Prometheus text.

#include <gtest/gtest.h>

#include <regex>

#include "bridge/BridgeMetrics.hpp"

namespace orlix::bridge {
namespace {

using namespace std::chrono_literals;

// The value of the sample `name` (with its labels, as written) in `text`; -1 when missing.
double sample(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + " ");
    if (at == std::string::npos) {
        return -1;
    }
    return std::stod(text.substr(at + name.size() + 2));
}

TEST(BridgeMetricsTest, CountsRequestsByCallAndOutcomeWithTheirLatencies) {
    BridgeMetrics metrics;
    metrics.requestAnswered(metrics.serviceCallLabel("getLayoutNames"), false, 200us);
    metrics.requestAnswered(metrics.serviceCallLabel("getLayoutNames"), true, 3ms);
    metrics.requestAnswered(metrics.serviceCallLabel("get\"odd\\name\n"), false, 20s);
    metrics.handshake(BridgeMetrics::Handshake::Accepted);
    metrics.handshake(BridgeMetrics::Handshake::WrongToken);
    metrics.handshake(BridgeMetrics::Handshake::WrongToken);
    metrics.operationEnded(true);
    metrics.refused("origin");
    const auto text = metrics.prometheusText({.pages = 3, .sessions = 4, .descriptors = 17});

    EXPECT_EQ(sample(text, R"(orlix_requests_total{service_call="getLayoutNames",outcome="ok"})"),
              1);
    EXPECT_EQ(
        sample(text, R"(orlix_requests_total{service_call="getLayoutNames",outcome="error"})"), 1);
    EXPECT_EQ(sample(text, R"(orlix_requests_total{service_call="get\"odd\\name\n",outcome="ok"})"),
              1);
    EXPECT_EQ(sample(text, R"(orlix_request_duration_seconds_bucket{le="0.00025"})"), 1);
    EXPECT_EQ(sample(text, R"(orlix_request_duration_seconds_bucket{le="0.005"})"), 2);
    EXPECT_EQ(sample(text, R"(orlix_request_duration_seconds_bucket{le="5"})"), 2);
    EXPECT_EQ(sample(text, R"(orlix_request_duration_seconds_bucket{le="+Inf"})"), 3);
    EXPECT_EQ(sample(text, "orlix_request_duration_seconds_count"), 3);
    EXPECT_NEAR(sample(text, "orlix_request_duration_seconds_sum"), 20.0032, 1e-6);
    EXPECT_EQ(sample(text, R"(orlix_handshakes_total{outcome="wrong_token"})"), 2);
    EXPECT_EQ(sample(text, R"(orlix_operations_ended_total{outcome="error"})"), 1);
    EXPECT_EQ(sample(text, R"(orlix_refusals_total{reason="origin"})"), 1);
    EXPECT_EQ(sample(text, "orlix_pages_connected"), 3);
    EXPECT_EQ(sample(text, "orlix_open_descriptors"), 17);
    // Every sample line is NAME[{LABELS}] VALUE, and every metric says its type.
    const std::regex line(R"(([a-z_]+)(\{.*\})? [-+0-9.e]+)");
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        if (!l.starts_with("#")) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            const auto family =
                std::regex_replace(m[1].str(), std::regex("_(bucket|sum|count)$"), "");
            EXPECT_NE(text.find("# TYPE " + family + " "), std::string::npos) << l;
        }
    }
}

TEST(BridgeMetricsTest, ServiceCallsPastTheBoundAreCountedTogether) {
    BridgeMetrics metrics;
    for (std::size_t i = 0; i < BridgeMetrics::kMostServiceCalls + 50; ++i) {
        metrics.requestAnswered(metrics.serviceCallLabel("call" + std::to_string(i)), false, 1ms);
    }
    metrics.requestAnswered(metrics.serviceCallLabel("call0"), false, 1ms);
    const auto text = metrics.prometheusText({});
    EXPECT_EQ(sample(text, R"(orlix_requests_total{service_call="call0",outcome="ok"})"), 2);
    EXPECT_EQ(sample(text, R"(orlix_requests_total{service_call="other",outcome="ok"})"), 50);
    EXPECT_EQ(sample(text, R"(orlix_requests_total{service_call="call99",outcome="ok"})"), -1);
}

TEST(BridgeMetricsTest, CountsTheProcesssDescriptors) {
    const auto before = openDescriptorCount();
    ASSERT_GT(before, 0u);
    FILE* extra = std::fopen("/proc/self/status", "r");
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(openDescriptorCount(), before + 1);
    std::fclose(extra);
}

}  // namespace
}  // namespace orlix::bridge

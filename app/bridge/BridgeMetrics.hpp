#pragma once

// The bridge's counters, and their Prometheus text (GET /metrics): handshakes, requests by
// service call and outcome with a latency histogram (from the bridge's receipt of a request to
// its reply written to the page), operations ended by outcome, refusals by reason. The gauges
// (pages, sessions, queues, descriptors) are read when the text is made.
//
// Cheap enough to leave on: each event is an increment or two and a short search, with no lock
// and no allocation once a label has been seen. The io_context thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace orlix::bridge {

class BridgeMetrics {
  public:
    // What the counters cannot know, read when the text is made.
    struct Gauges {
        std::size_t pages = 0;              // Bayeux sessions with a socket
        std::size_t sessions = 0;           // every Bayeux session
        std::size_t connections = 0;        // open TCP connections
        std::size_t operationsRunning = 0;  // operations whose result has not come
        std::size_t sendQueueBytes = 0;     // waiting to be written to the pages
        std::size_t descriptors = 0;        // open file descriptors of the process
    };

    enum class Handshake { Accepted, WrongToken, TooManyPages, Unsupported };

    // Service calls are named by pages: past this many distinct names, further ones are counted
    // under "other", so that a page cannot grow the table.
    static constexpr std::size_t kMostServiceCalls = 64;
    static constexpr std::array<double, 14> kLatencyBuckets = {
        0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 5.0};

    void handshake(Handshake outcome);
    void requestAnswered(std::string_view serviceCall, bool failed,
                         std::chrono::steady_clock::duration latency);
    void operationEnded(bool failed);
    // `reason`: "host", "origin", "token", … — a fixed set the bridge names, never a page.
    void refused(std::string_view reason);

    std::string prometheusText(const Gauges& gauges) const;

  private:
    struct CallCounts {
        std::uint64_t answered = 0;
        std::uint64_t failed = 0;
    };

    CallCounts& countsOf(std::string_view serviceCall);

    std::array<std::uint64_t, 4> handshakes_{};
    std::map<std::string, CallCounts, std::less<>> calls_;
    std::array<std::uint64_t, kLatencyBuckets.size() + 1> latencyBuckets_{};  // the last: +Inf
    double latencySum_ = 0;
    std::uint64_t latencyCount_ = 0;
    std::uint64_t operationsSucceeded_ = 0;
    std::uint64_t operationsFailed_ = 0;
    std::map<std::string, std::uint64_t, std::less<>> refusals_;
};

// Open file descriptors of this process (entries of /proc/self/fd); 0 where it cannot tell.
std::size_t openDescriptorCount();

}  // namespace orlix::bridge

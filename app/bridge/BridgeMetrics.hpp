#pragma once

// The bridge's counters, and their Prometheus text (GET /metrics): handshakes, requests by
// service call and outcome with a latency histogram (from the bridge's receipt of a request to
// its reply handed to the page's queue), operations ended by outcome, refusals by reason, and
// view pages' subscriptions and requests refused by their scope. The gauges (pages, sessions,
// queues, descriptors) are read when the text is made.
//
// Cheap enough to leave on: a request's service call is looked up once, when it is received
// (its label travels with the request), and its reply costs an increment or two, with no lock
// and no allocation once a label has been seen. Owned by the server's context; the
// io_context thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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
    // What a view page's scope refused it.
    enum class ScopeRefusal { Subscription, Request };

    // Service calls are named by pages: past this many distinct names, further ones are counted
    // under "other", so that a page cannot grow the table.
    static constexpr std::size_t kMostServiceCalls = 64;
    static constexpr std::array<double, 14> kLatencyBuckets = {
        0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 5.0};

    // Which service call a request is counted under, found when it is received.
    using CallLabel = std::uint16_t;

    void handshake(Handshake outcome);
    // The label of `serviceCall`: its own while fewer than kMostServiceCalls have been seen,
    // else "other".
    CallLabel serviceCallLabel(std::string_view serviceCall);
    void requestAnswered(CallLabel call, bool failed, std::chrono::steady_clock::duration latency);
    void operationEnded(bool failed);
    // `reason`: "host", "origin", "token", … — a fixed set the bridge names, never a page.
    void refused(std::string_view reason);
    void scopeRefused(ScopeRefusal what);

    std::string prometheusText(const Gauges& gauges) const;

  private:
    struct CallCounts {
        std::uint64_t answered = 0;
        std::uint64_t failed = 0;
    };

    CallLabel addLabel(std::string name);

    std::array<std::uint64_t, 4> handshakes_{};
    // The labels by name (sorted, as the text lists them), and each label's counts.
    std::map<std::string, CallLabel, std::less<>> labels_;
    std::vector<CallCounts> calls_;
    std::array<std::uint64_t, kLatencyBuckets.size() + 1> latencyBuckets_{};  // the last: +Inf
    double latencySum_ = 0;
    std::uint64_t latencyCount_ = 0;
    std::uint64_t operationsSucceeded_ = 0;
    std::uint64_t operationsFailed_ = 0;
    std::map<std::string, std::uint64_t, std::less<>> refusals_;
    std::array<std::uint64_t, 2> scopeRefusals_{};
};

// Open file descriptors of this process (entries of /proc/self/fd); 0 where it cannot tell.
std::size_t openDescriptorCount();

}  // namespace orlix::bridge

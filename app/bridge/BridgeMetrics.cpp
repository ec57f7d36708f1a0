#include "bridge/BridgeMetrics.hpp"

#include <algorithm>
#include <filesystem>
#include <locale>
#include <sstream>

namespace orlix::bridge {

namespace {

constexpr const char* kOther = "other";

// A label value as the text format writes it: backslash, quote and newline escaped.
std::string labelValue(std::string_view text) {
    // The reservation covers text that needs no escaping; each escaped character adds one byte, so
    // a"b grows from three to four.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The text format wants these two lines once per metric name, ahead of its samples, so call this
// before the loop that writes them. The help text goes out unescaped and must hold no newline or
// backslash.
void describe(std::ostringstream& out, const char* name, const char* type, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

void gauge(std::ostringstream& out, const char* name, const char* help, std::size_t value) {
    describe(out, name, "gauge", help);
    out << name << ' ' << value << '\n';
}

}  // namespace

void BridgeMetrics::scopeRefused(ScopeRefusal what) {
    ++scopeRefusals_[static_cast<std::size_t>(what)];
}

// The enumerator's value is the array index, so the order of Handshake must match the outcomes
// list in prometheusText, and a new enumerator needs a larger array.
void BridgeMetrics::handshake(Handshake outcome) {
    ++handshakes_[static_cast<std::size_t>(outcome)];
}

BridgeMetrics::CallLabel BridgeMetrics::serviceCallLabel(std::string_view serviceCall) {
    if (const auto it = labels_.find(serviceCall); it != labels_.end()) {
        return it->second;
    }
    // With 64 names known, the 65th distinct one creates the "other" row and later new names share
    // it, so the table never exceeds 65 rows. A call really named "other" shares that row too.
    if (labels_.size() >= kMostServiceCalls) {
        const auto other = labels_.find(kOther);
        return other != labels_.end() ? other->second : addLabel(kOther);
    }
    return addLabel(std::string(serviceCall));
}

// The label is the index of the row just appended, so rows must never be removed or reordered. The
// name must not be in the map yet: emplace would keep the old entry and the new row would never be
// listed.
BridgeMetrics::CallLabel BridgeMetrics::addLabel(std::string name) {
    const auto label = static_cast<CallLabel>(calls_.size());
    calls_.emplace_back();
    labels_.emplace(std::move(name), label);
    return label;
}

void BridgeMetrics::requestAnswered(CallLabel call, bool failed,
                                    std::chrono::steady_clock::duration latency) {
    if (call >= calls_.size()) {
        return;  // not a label of this instance
    }
    auto& counts = calls_[call];
    ++(failed ? counts.failed : counts.answered);
    const double seconds = std::chrono::duration<double>(latency).count();
    // Finds the first bound not below the latency, as "le" is inclusive: 0.003 s and exactly 0.005
    // s both land in slot 5, while 7 s passes every bound and lands in slot 14, the +Inf one.
    const auto bucket = std::lower_bound(kLatencyBuckets.begin(), kLatencyBuckets.end(), seconds);
    ++latencyBuckets_[static_cast<std::size_t>(bucket - kLatencyBuckets.begin())];
    latencySum_ += seconds;
    ++latencyCount_;
}

void BridgeMetrics::operationEnded(bool failed) {
    ++(failed ? operationsFailed_ : operationsSucceeded_);
}

void BridgeMetrics::refused(std::string_view reason) {
    // Looking up by string_view avoids building a string for a reason already seen; only the first
    // refusal allocates.
    if (const auto it = refusals_.find(reason); it != refusals_.end()) {
        ++it->second;
        return;
    }
    refusals_.emplace(std::string(reason), 1);
}

std::string BridgeMetrics::prometheusText(const Gauges& gauges) const {
    std::ostringstream out;
    // Numbers as the format reads them, whatever the process's locale.
    out.imbue(std::locale::classic());
    gauge(out, "orlix_pages_connected", "Pages whose Bayeux session has a socket.", gauges.pages);
    gauge(out, "orlix_bayeux_sessions",
          "Bayeux sessions, with a socket or waiting for their page to come back.",
          gauges.sessions);
    gauge(out, "orlix_connections", "Open TCP connections, HTTP and WebSocket.",
          gauges.connections);
    gauge(out, "orlix_send_queue_bytes", "Bytes waiting to be written to the pages.",
          gauges.sendQueueBytes);
    gauge(out, "orlix_operations_running", "Operations whose result has not come yet.",
          gauges.operationsRunning);
    gauge(out, "orlix_open_descriptors", "Open file descriptors of the process.",
          gauges.descriptors);

    describe(out, "orlix_handshakes_total", "counter", "Bayeux handshakes by outcome.");
    const char* outcomes[] = {"accepted", "wrong_token", "too_many_pages", "unsupported"};
    for (std::size_t i = 0; i < handshakes_.size(); ++i) {
        out << "orlix_handshakes_total{outcome=\"" << outcomes[i] << "\"} " << handshakes_[i]
            << '\n';
    }

    describe(out, "orlix_requests_total", "counter",
             "Requests answered, by service call and outcome (an error reply: error).");
    for (const auto& [call, index] : labels_) {
        const auto& counts = calls_[index];
        const auto label = labelValue(call);
        out << "orlix_requests_total{service_call=\"" << label << "\",outcome=\"ok\"} "
            << counts.answered << '\n'
            << "orlix_requests_total{service_call=\"" << label << "\",outcome=\"error\"} "
            << counts.failed << '\n';
    }

    describe(out, "orlix_request_duration_seconds", "histogram",
             "From the bridge's receipt of a request to its reply handed to the page's queue "
             "(before the socket's write).");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
        cumulative += latencyBuckets_[i];
        out << "orlix_request_duration_seconds_bucket{le=\"" << kLatencyBuckets[i] << "\"} "
            << cumulative << '\n';
    }
    cumulative += latencyBuckets_.back();
    out << "orlix_request_duration_seconds_bucket{le=\"+Inf\"} " << cumulative << '\n'
        << "orlix_request_duration_seconds_sum " << latencySum_ << '\n'
        << "orlix_request_duration_seconds_count " << latencyCount_ << '\n';

    describe(out, "orlix_operations_ended_total", "counter", "Operations ended, by outcome.");
    out << "orlix_operations_ended_total{outcome=\"ok\"} " << operationsSucceeded_ << '\n'
        << "orlix_operations_ended_total{outcome=\"error\"} " << operationsFailed_ << '\n';

    describe(out, "orlix_scope_refusals_total", "counter",
             "Subscriptions and requests of view pages refused by their scope.");
    out << "orlix_scope_refusals_total{what=\"subscription\"} " << scopeRefusals_[0] << '\n'
        << "orlix_scope_refusals_total{what=\"request\"} " << scopeRefusals_[1] << '\n';

    describe(out, "orlix_refusals_total", "counter",
             "Requests and connections refused, by reason.");
    for (const auto& [reason, count] : refusals_) {
        out << "orlix_refusals_total{reason=\"" << labelValue(reason) << "\"} " << count << '\n';
    }
    return out.str();
}

std::size_t openDescriptorCount() {
    // The error_code overloads keep a missing or unreadable directory from throwing; the loop is
    // then skipped and the result is 0.
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    // The iterator's own descriptor is among them.
    return count > 0 ? count - 1 : 0;
}

}  // namespace orlix::bridge

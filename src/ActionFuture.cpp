#include "ActionFuture.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace dashboard {

namespace {

// Main thread only (see the header).
double defaultTimeout = 60.0;

}  // namespace

ustring actionStatusText(ActionStatus status) {
    switch (status) {
        case ActionStatus::STARTED:
            return u"STARTED";
        case ActionStatus::COMPLETED:
            return u"COMPLETED";
        case ActionStatus::ERRORED:
            return u"ERRORED";
    }
    return u"";
}

ActionFuture::ActionFuture(const ustring& resolveEvent, double timeout)
    : ActionFuture(resolveEvent, timeout, nowMs()) {}

ActionFuture::ActionFuture(const ustring& resolveEvent, double timeout, std::int64_t timestampMs)
    : value(u"null")
    , resolveEvent(resolveEvent)
    , status(ActionStatus::STARTED)
    , timeout(timeout)
    , timestamp(timestampMs) {}

ActionFuture::~ActionFuture() = default;

std::string ActionFuture::getFullyQualifiedOcosTypeName() const {
    return "dashboard.internal.ActionFuture";
}

std::uint64_t ActionFuture::finalTimeout(std::int64_t timestampMs, double timeoutSeconds) {
    const double seconds = (static_cast<double>(timestampMs) + timeoutSeconds * 1000.0) / 1000.0;
    // The timeout is stored unchecked, so the deadline can fall outside what uint64 holds;
    // converting such a double is undefined, so clamp it (NaN counts as no time at all).
    if (std::isnan(seconds) || seconds <= 0.0) {
        return 0;
    }
    constexpr double limit = 18446744073709551616.0;  // 2^64
    if (seconds >= limit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(seconds);
}

void ActionFuture::setDefaultTimeout(double seconds) {
    defaultTimeout = seconds;
}

double ActionFuture::getDefaultTimeout() {
    return defaultTimeout;
}

std::int64_t ActionFuture::nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(
               duration_cast<nanoseconds>(system_clock::now().time_since_epoch()))
        .count();
}

}  // namespace dashboard

/*
 * Turns the timesync part of a message's ext into a TimeSync, and later writes the reply member
 * from it. The object keeps only numbers, so it can wait with a held connect; the hold is worked
 * out when the answer time is passed in.
 */
#include "bridge/bayeux/TimeSync.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace orlix::bridge {

namespace {

// A number the page sent, as whole milliseconds; nullopt when it is none or out of reach
// (an estimate of a few centuries either way is not a clock).
std::optional<std::int64_t> millisecondsOf(const nlohmann::json& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    const double number = value.get<double>();
    constexpr double limit = 1e15;
    // The limit keeps the cast below defined, and the sum of three such values in read (at most
    // 3e15) far inside 64 bits.
    if (!std::isfinite(number) || std::abs(number) > limit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
}

}  // namespace

std::int64_t hostTimeMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<TimeSync> TimeSync::read(const nlohmann::json& ext, std::int64_t receivedMs) {
    if (!ext.is_object()) {
        return std::nullopt;
    }
    const auto request = ext.find("timesync");
    if (request == ext.end() || !request->is_object()) {
        return std::nullopt;
    }
    const auto member = [&](const char* key) -> std::optional<std::int64_t> {
        const auto it = request->find(key);
        return it == request->end() ? std::nullopt : millisecondsOf(*it);
    };
    const auto sent = member("tc");
    if (!sent) {
        return std::nullopt;
    }
    // A missing or unusable o or l counts as 0. With tc 1000, o 50 and l 20 the estimate is 1070;
    // received at 1100, the reply's a is -30.
    const std::int64_t estimate = *sent + member("o").value_or(0) + member("l").value_or(0);
    return TimeSync(*sent, estimate, receivedMs);
}

std::string TimeSync::replyMember(std::int64_t answeredMs) const {
    // The system clock can be set back during a hold, so a negative span becomes 0.
    const std::int64_t held = answeredMs > received_ ? answeredMs - received_ : 0;
    return R"("timesync":{"tc":)" + std::to_string(clientSent_) + R"(,"ts":)" +
           std::to_string(received_) + R"(,"p":)" + std::to_string(held) + R"(,"a":)" +
           std::to_string(clientEstimate_ - received_) + '}';
}

}  // namespace orlix::bridge

#include "bridge/MonitoringRoutes.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "bridge/GrantCheck.hpp"
#include "bridge/dashboard/RequestTracker.hpp"
#include "bridge/transport/AccessPolicy.hpp"
#include "bridge/transport/AddressRefusals.hpp"
#include "bridge/transport/GuessPacer.hpp"
#include "bridge/transport/RefusalLog.hpp"
#include "bridge/transport/StaticFiles.hpp"

namespace orlix::bridge {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kHealthPath = "/healthz";
constexpr std::string_view kStatusPath = "/api/status";
constexpr std::string_view kMetricsPath = "/metrics";

std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

// "2024-05-01T12:00:00.123Z".
std::string isoTimeUtc(std::chrono::system_clock::time_point time) {
    // strftime has no fraction of a second, so the milliseconds are split off and appended:
    // 1714564800123 ms becomes 1714564800 seconds and ".123Z".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms.count() % 1000));
    return std::string(text, length) + millis;
}

MonitoringRoutes::Response textAnswer(const MonitoringRoutes::Request& request, http::status status,
                                      std::string_view text) {
    auto response = StaticFiles::textResponse(request, status, text);
    response.set(http::field::cache_control, "no-store");
    return response;
}

MonitoringRoutes::Response bodyAnswer(const MonitoringRoutes::Request& request,
                                      std::string_view contentType, std::string body) {
    // Built on an empty text answer to share its no-store field. prepare_payload() has to come
    // after the body is set, or Content-Length would still describe the empty one.
    auto response = textAnswer(request, http::status::ok, "");
    response.set(http::field::content_type,
                 boost::beast::string_view(contentType.data(), contentType.size()));
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// The lines of `text`, as a JSON array.
nlohmann::json linesOf(std::string_view text) {
    // A final newline adds no empty line: "a\nb\n" gives ["a","b"], while "a\n\nb" keeps the empty
    // one in the middle. Empty text gives an empty array.
    auto lines = nlohmann::json::array();
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(std::string(text.substr(0, end)));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

}  // namespace

MonitoringRoutes::MonitoringRoutes(Reads reads) : reads_(std::move(reads)) {}

bool MonitoringRoutes::answer(std::string_view target, const Request& request,
                              const boost::asio::ip::address& peer, std::string_view remote,
                              const std::shared_ptr<RouteResponder>& responder) {
    const auto path = target.substr(0, target.find('?'));
    if (path != kHealthPath && path != kStatusPath && path != kMetricsPath) {
        return false;
    }
    if (request.method() != http::verb::get) {
        auto response = textAnswer(request, http::status::method_not_allowed, "Method Not Allowed");
        response.set(http::field::allow, "GET");
        responder->answerRoute(std::move(response));
        return true;
    }
    if (path == kHealthPath) {
        responder->answerRoute(
            reads_.stop->begun()
                ? textAnswer(request, http::status::service_unavailable, "stopping")
                : textAnswer(request, http::status::ok, "ok"));
        return true;
    }
    Access none = Access::NoToken;
    const auto token = bearerOf(request, none);
    if (!token) {
        responder->answerRoute(refusal(request, none));
        return true;
    }
    // Compared at its address's turn; what the answer needs is kept until then.
    const auto client = clientAddressOf(peer, request, reads_.trustedProxies);
    const auto compare = [this, request, client, path = std::string(path),
                          token = std::string(*token), remote = std::string(remote),
                          weak = std::weak_ptr<RouteResponder>(responder)] {
        const auto waiting = weak.lock();
        if (!waiting || !waiting->stillOpen()) {
            return false;
        }
        waiting->answerRoute(answerFor(path, request, checkToken(token, client, remote, path)));
        return true;
    };
    switch (reads_.guessPacer->request(client, compare)) {
        case GuessPacer::Turn::Now:
            compare();
            break;
        case GuessPacer::Turn::Later:
            break;
        case GuessPacer::Turn::Refused:
            responder->closeUnanswered();
            break;
    }
    return true;
}

std::optional<std::string_view> MonitoringRoutes::bearerOf(const Request& request, Access& none) {
    const auto count = request.count(http::field::authorization);
    if (count == 0) {
        none = Access::NoToken;
        return std::nullopt;
    }
    if (count > 1) {
        none = Access::Repeated;
        return std::nullopt;
    }
    constexpr std::string_view kScheme = "bearer ";
    const auto field = view(request[http::field::authorization]);
    // Another scheme's credentials are never compared, so they guess nothing.
    if (field.size() < kScheme.size() ||
        !std::equal(kScheme.begin(), kScheme.end(), field.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        none = Access::NoToken;
        return std::nullopt;
    }
    auto token = field.substr(kScheme.size());
    token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
    return token;
}

MonitoringRoutes::Access MonitoringRoutes::checkToken(std::string_view token,
                                                      const std::string& client,
                                                      std::string_view remote,
                                                      std::string_view path) {
    if (constantTimeEquals(token, reads_.options.token)) {
        return Access::Granted;
    }
    if (reads_.grants && reads_.grants->match(token).verdict != GrantCheck::Verdict::None) {
        return Access::ViewOnly;  // a known token: no guess to count
    }
    const bool withinBudget = reads_.addressRefusals.record(client);
    reads_.refusals->record("token", "Refused a request for " + std::string(path) + " from " +
                                         std::string(remote) + ": wrong token" +
                                         (withinBudget ? ""
                                                       : "; its address is past its "
                                                         "refusals"));
    return withinBudget ? Access::WrongToken : Access::PastBudget;
}

MonitoringRoutes::Response MonitoringRoutes::answerFor(std::string_view path,
                                                       const Request& request,
                                                       Access access) const {
    if (access != Access::Granted) {
        return refusal(request, access);
    }
    if (path == kStatusPath) {
        return bodyAnswer(request, "application/json", statusJson());
    }
    return bodyAnswer(request, "text/plain; version=0.0.4; charset=utf-8",
                      reads_.metrics->prometheusText(reads_.gauges()));
}

MonitoringRoutes::Response MonitoringRoutes::refusal(const Request& request, Access access) const {
    switch (access) {
        case Access::Repeated:
            return textAnswer(request, http::status::bad_request,
                              "Bad Request: more than one Authorization field");
        case Access::ViewOnly:
            return textAnswer(request, http::status::forbidden,
                              "Forbidden: a view link's token may not read the server's state");
        case Access::PastBudget: {
            auto response =
                textAnswer(request, http::status::too_many_requests, "Too Many Requests");
            const auto interval =
                std::chrono::ceil<std::chrono::seconds>(reads_.options.tokenRefusalInterval);
            response.set(http::field::retry_after, std::to_string(interval.count()));
            response.keep_alive(false);
            return response;
        }
        default: {
            auto response = textAnswer(request, http::status::unauthorized, "Unauthorized");
            response.set(http::field::www_authenticate, "Bearer");
            return response;
        }
    }
}

nlohmann::json MonitoringRoutes::grantsJson() const {
    auto grants = nlohmann::json::array();
    if (!reads_.grantsInUse) {
        return grants;
    }
    for (const auto& grant : reads_.grantsInUse()) {
        grants.push_back(
            {{"id", grant.id},
             {"label", grant.label.empty() ? nlohmann::json() : nlohmann::json(grant.label)},
             {"pages", grant.pages}});
    }
    return grants;
}

std::string MonitoringRoutes::statusJson() const {
    const auto gauges = reads_.gauges();
    const auto uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_);
    const nlohmann::json status = {
        {"version", linesOf(reads_.options.version)},
        {"started", isoTimeUtc(startedAt_)},
        {"uptimeSeconds", std::floor(uptime.count() * 1000) / 1000},
        {"pages", gauges.pages},
        {"bayeuxSessions", gauges.sessions},
        {"dashboardSessions", reads_.tracker->dashboardSessions()},
        {"operationsRunning", gauges.operationsRunning},
        {"address", reads_.authority},
        {"stopping", reads_.stop->begun()},
        {"grantsInUse", grantsJson()},
    };
    return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orlix::bridge

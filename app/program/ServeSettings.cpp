#include "ServeSettings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "bridge/BridgeSettings.hpp"
#include "bridge/transport/AccessPolicy.hpp"
#include "bridge/transport/BasePath.hpp"

namespace orlix::program {

namespace {

using Shape = ServeSetting::Shape;

// Accepts digits only, and all of the text: "80" gives 80, while "80x", "+80", "-1", " 80" and a
// number too large for std::size_t give nothing. The callers add their own range and message.
std::optional<std::size_t> wholeNumber(const std::string& text) {
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
    }
    return value;
}

std::uint16_t parsePort(const std::string& text) {
    const auto value = wholeNumber(text);
    // The range is checked before the cast, which would otherwise turn 65536 into port 0, a
    // request for a free port.
    if (!value || *value > 65535) {
        throw SettingError("needs a port number from 0 to 65535, not '" + text + "'");
    }
    return static_cast<std::uint16_t>(*value);
}

// The address as its usual text ("::1" for "[::1]" too, which is how a link writes it).
std::string parseAddress(const std::string& text) {
    const bool bracketed = text.size() > 2 && text.front() == '[' && text.back() == ']';
    const auto bare = bracketed ? text.substr(1, text.size() - 2) : text;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(bare, error);
    if (error || (bracketed && !address.is_v6())) {
        throw SettingError(
            "needs an IPv4 or IPv6 address (such as 127.0.0.1, 0.0.0.0 or ::1), not '" + text +
            "'");
    }
    // Writing the parsed address out gives one spelling for each: "0:0:0:0:0:0:0:1" is stored as
    // "::1".
    return address.to_string();
}

constexpr std::size_t kMostPortRetries = 1000;
constexpr std::size_t kLargestLimit = 1'000'000'000;

std::size_t parsePortRetries(const std::string& text) {
    const auto value = wholeNumber(text);
    // Zero is allowed here and means that no further port is tried, unlike in parseLimit, where
    // zero is refused.
    if (!value || *value > kMostPortRetries) {
        throw SettingError("needs a whole number from 0 to " + std::to_string(kMostPortRetries) +
                           ", not '" + text + "'");
    }
    return *value;
}

std::size_t parseLimit(const std::string& text) {
    const auto value = wholeNumber(text);
    // A limit of zero would let nothing through, so the smallest is 1; to get the default, leave
    // the setting out.
    if (!value || *value == 0 || *value > kLargestLimit) {
        throw SettingError("needs a whole number from 1 to " + std::to_string(kLargestLimit) +
                           ", not '" + text + "'");
    }
    return *value;
}

// Refuses an empty text, so that an optional in ServeOptions that was set through an entry holds
// something. `what` completes the message, as in "needs a file name".
std::string nonEmpty(const std::string& text, const char* what) {
    if (text.empty()) {
        throw SettingError(std::string("needs ") + what);
    }
    return text;
}

std::vector<std::string> shown(const std::optional<std::string>& value) {
    // An unset option gives an empty list, which a caller can tell from a value.
    return value ? std::vector<std::string>{*value} : std::vector<std::string>{};
}

// A setting held in one optional text of ServeOptions.
ServeSetting optionalText(std::string name, std::string valueName, std::string help,
                          std::optional<std::string> ServeOptions::*member, const char* what) {
    return {std::move(name),
            Shape::Text,
            std::move(valueName),
            std::move(help),
            [member, what](ServeOptions& options, const std::string& value) {
                options.*member = nonEmpty(value, what);
            },
            [member](const ServeOptions& options) { return shown(options.*member); }};
}

// A setting of the bridge's page limits; unset, it shows (and leaves) the bridge's default.
ServeSetting pageLimit(std::string name, std::string help,
                       std::optional<std::size_t> PageLimits::*member,
                       std::size_t orlix::bridge::BayeuxServerOptions::*bridgeMember) {
    ServeSetting setting{std::move(name),
                         Shape::Number,
                         "N",
                         std::move(help),
                         [member](ServeOptions& options, const std::string& value) {
                             options.limits.*member = parseLimit(value);
                         },
                         [member, bridgeMember](const ServeOptions& options) {
                             const auto value =
                                 (options.limits.*member)
                                     .value_or(orlix::bridge::BayeuxServerOptions{}.*bridgeMember);
                             return std::vector<std::string>{std::to_string(value)};
                         }};
    setting.toBridge = [member, bridgeMember](const ServeOptions& options,
                                              orlix::bridge::BayeuxServerOptions& bridge) {
        bridge.*bridgeMember = (options.limits.*member).value_or(bridge.*bridgeMember);
    };
    return setting;
}

// `setting`, whose value goes into the bridge's options as `toBridge` puts it.
template <class ToBridge>
ServeSetting forBridge(ServeSetting setting, ToBridge toBridge) {
    setting.toBridge = std::move(toBridge);
    return setting;
}

// A setting whose ServeOptions member is the bridge's option `bridgeMember` as it is.
template <class Value>
ServeSetting sameInBridge(ServeSetting setting, Value ServeOptions::*member,
                          Value orlix::bridge::BayeuxServerOptions::*bridgeMember) {
    return forBridge(std::move(setting),
                     [member, bridgeMember](const ServeOptions& options,
                                            orlix::bridge::BayeuxServerOptions& bridge) {
                         bridge.*bridgeMember = options.*member;
                     });
}

std::vector<ServeSetting> makeSettings() {
    using Bridge = orlix::bridge::BayeuxServerOptions;
    std::vector<ServeSetting> settings;
    settings.push_back(sameInBridge(
        {"ip", Shape::Text, "ADDR",
         "The address to listen on, IPv4 or IPv6; 0.0.0.0 or :: for all of this machine's "
         "(without TLS the token then crosses the network in the clear).",
         [](ServeOptions& options, const std::string& value) {
             options.address = parseAddress(value);
         },
         [](const ServeOptions& options) { return std::vector<std::string>{options.address}; }},
        &ServeOptions::address, &Bridge::address));
    settings.push_back(sameInBridge(
        {"port", Shape::Number, "N", "The port to listen on; 0 picks a free one.",
         [](ServeOptions& options, const std::string& value) { options.port = parsePort(value); },
         [](const ServeOptions& options) {
             return std::vector<std::string>{std::to_string(options.port)};
         }},
        &ServeOptions::port, &Bridge::port));
    settings.push_back(sameInBridge(
        {"port-retries", Shape::Number, "N",
         "How many of the next ports a busy --port may move on to (0: a busy port stops the "
         "start).",
         [](ServeOptions& options, const std::string& value) {
             options.portRetries = parsePortRetries(value);
         },
         [](const ServeOptions& options) {
             return std::vector<std::string>{std::to_string(options.portRetries)};
         }},
        &ServeOptions::portRetries, &Bridge::portRetries));
    settings.push_back(sameInBridge(
        {"allow-host", Shape::List, "NAME",
         "A host name the server answers to besides 127.0.0.1, localhost, [::1] and its --ip: "
         "NAME or NAME:PORT, such as the machine's or a proxy's; * for any (dangerous: no "
         "protection against DNS rebinding).",
         [](ServeOptions& options, const std::string& value) {
             if (!orlix::bridge::AccessPolicy::isHostPattern(value)) {
                 throw SettingError(
                     "needs a host name, NAME or NAME:PORT (an IPv6 address in brackets), or *, "
                     "not '" +
                     value + "'");
             }
             options.allowedHosts.push_back(value);
         },
         [](const ServeOptions& options) { return options.allowedHosts; }},
        &ServeOptions::allowedHosts, &Bridge::allowedHosts));
    settings.push_back(sameInBridge(
        {"allow-origin", Shape::List, "ORIGIN",
         "An origin whose pages may use the server besides its own: scheme://NAME[:PORT] (a "
         "proxy's).",
         [](ServeOptions& options, const std::string& value) {
             if (!orlix::bridge::AccessPolicy::isOriginText(value)) {
                 throw SettingError(
                     "needs an origin, http://NAME[:PORT] or https://NAME[:PORT], not '" + value +
                     "'");
             }
             options.allowedOrigins.push_back(value);
         },
         [](const ServeOptions& options) { return options.allowedOrigins; }},
        &ServeOptions::allowedOrigins, &Bridge::allowedOrigins));
    settings.push_back(sameInBridge(
        {"trusted-proxy", Shape::List, "ADDR",
         "A reverse proxy's own address: its connections count for the client its "
         "X-Forwarded-For names (docs/remote.md).",
         [](ServeOptions& options, const std::string& value) {
             boost::system::error_code error;
             const auto address = boost::asio::ip::make_address(value, error);
             if (error) {
                 throw SettingError(
                     "needs the proxy's IPv4 or IPv6 address (such as 127.0.0.1 or ::1), not '" +
                     value + "'");
             }
             options.trustedProxies.push_back(address.to_string());
         },
         [](const ServeOptions& options) { return options.trustedProxies; }},
        &ServeOptions::trustedProxies, &Bridge::trustedProxies));
    settings.push_back(forBridge(
        optionalText("certfile", "FILE",
                     "A certificate chain (PEM) to serve HTTPS and WSS with; needs --keyfile.",
                     &ServeOptions::certificateFile, "a file name"),
        [](const ServeOptions& options, Bridge& bridge) {
            bridge.tlsCertificate = options.certificateFile.value_or("");
        }));
    settings.push_back(forBridge(
        optionalText("keyfile", "FILE", "The private key (PEM) of --certfile's certificate.",
                     &ServeOptions::keyFile, "a file name"),
        [](const ServeOptions& options, Bridge& bridge) {
            bridge.tlsKey = options.keyFile.value_or("");
        }));
    settings.push_back(sameInBridge(
        {"base-url", Shape::Text, "/PATH/",
         "Serves everything under this path, for a proxy that keeps its sub-path.",
         [](ServeOptions& options, const std::string& value) {
             const auto base = orlix::bridge::BasePath::parse(value);
             if (!base) {
                 throw SettingError(
                     "needs a path such as /tools/dash/ (segments of letters, digits and -._~), "
                     "not '" +
                     value + "'");
             }
             options.basePath = base->text();
         },
         [](const ServeOptions& options) { return std::vector<std::string>{options.basePath}; }},
        &ServeOptions::basePath, &Bridge::basePath));
    settings.push_back(optionalText("root", "DIR",
                                    "The installation root (default: the folder above bin/).",
                                    &ServeOptions::root, "a folder"));
    settings.push_back(optionalText("project", "DIR",
                                    "The project to serve (default: the installation's demo).",
                                    &ServeOptions::project, "a folder"));
    auto token = optionalText("token", "T",
                              "The access token, at least 16 characters (prefer --token-file: a "
                              "command line is visible to every user of the machine).",
                              &ServeOptions::token, "a token");
    token.secret = true;
    settings.push_back(std::move(token));
    settings.push_back(optionalText(
        "token-file", "FILE",
        "A file that holds the access token, created with a random one when missing; it must be "
        "yours and private to you. With --port it keeps the dashboard's address across "
        "restarts.",
        &ServeOptions::tokenFile, "a file name"));
    settings.push_back({"no-browser", Shape::Flag, "", "Starts no browser on the dashboard's link.",
                        [](ServeOptions& options, const std::string& value) {
                            options.openBrowser = !parseSwitch(value);
                        },
                        [](const ServeOptions& options) {
                            return std::vector<std::string>{options.openBrowser ? "false" : "true"};
                        }});
    settings.push_back(optionalText("script", "FILE.lua",
                                    "A host script to run once serving has started.",
                                    &ServeOptions::script, "a file name"));
    settings.push_back({"log-format", Shape::Text, "text|json",
                        "The log on standard error: text lines, or one JSON object a line.",
                        [](ServeOptions& options, const std::string& value) {
                            if (value != "text" && value != "json") {
                                throw SettingError("needs text or json, not '" + value + "'");
                            }
                            options.logFormat = value == "json" ? LogFormat::Json : LogFormat::Text;
                        },
                        [](const ServeOptions& options) {
                            return std::vector<std::string>{
                                options.logFormat == LogFormat::Json ? "json" : "text"};
                        }});
    settings.push_back(pageLimit("max-pages",
                                 "Pages the server holds at once (their sessions, connected or "
                                 "waiting for their page to come back).",
                                 &PageLimits::pages, &Bridge::maxPages));
    settings.push_back(pageLimit("max-subscriptions", "Channel subscriptions of one page.",
                                 &PageLimits::subscriptionsPerPage,
                                 &Bridge::maxSubscriptionsPerPage));
    settings.push_back(pageLimit("max-requests-in-flight",
                                 "Requests of one page waiting for their replies.",
                                 &PageLimits::requestsInFlight, &Bridge::maxRequestsInFlight));
    settings.push_back(pageLimit("max-operations-in-flight",
                                 "Operations of one page waiting for their results.",
                                 &PageLimits::operationsInFlight, &Bridge::maxOperationsInFlight));
    settings.push_back(pageLimit("max-messages-per-frame", "Messages in one WebSocket frame.",
                                 &PageLimits::messagesPerFrame, &Bridge::maxMessagesPerFrame));
    settings.push_back(pageLimit("max-nesting", "How deep a publication's data may nest.",
                                 &PageLimits::nesting, &Bridge::maxNesting));
    return settings;
}

}  // namespace

std::string ServeSetting::environmentName() const {
    std::string variable = "ORLIX_";
    for (const char c : name) {
        // "max-pages" becomes "ORLIX_MAX_PAGES". The cast to unsigned char is needed because
        // std::toupper is undefined for negative values other than EOF.
        variable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return variable;
}

const std::vector<ServeSetting>& serveSettings() {
    // Built on the first call, once even if several threads come at the same time, and kept until
    // the program ends, so callers may hold on to the reference.
    static const std::vector<ServeSetting> settings = makeSettings();
    return settings;
}

orlix::bridge::BayeuxServerOptions bridgeOptionsOf(const ServeOptions& options) {
    orlix::bridge::BayeuxServerOptions bridge;
    for (const auto& setting : serveSettings()) {
        if (setting.toBridge) {
            setting.toBridge(options, bridge);
        }
    }
    return bridge;
}

void checkServeOptions(const ServeOptions& options) {
    // To be called when all settings are in place. The two differ only when exactly one file was
    // given, and the message then names the missing one; both or neither is fine.
    if (options.certificateFile.has_value() != options.keyFile.has_value()) {
        throw SettingError(options.certificateFile
                               ? "--certfile needs its key: --keyfile FILE"
                               : "--keyfile needs its certificate: --certfile FILE");
    }
}

bool parseSwitch(std::string_view text) {
    // The comparison works on a lower-case copy, so "Yes" and "ON" count as true.
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") {
        return true;
    }
    // An empty text counts as off, so a variable that is set but empty does not switch anything
    // on.
    if (lower.empty() || lower == "0" || lower == "false" || lower == "no" || lower == "off") {
        return false;
    }
    // Any other word is an error rather than a silent "off", and the message quotes the text as it
    // was typed, not the lower-case copy.
    throw SettingError("needs true or false, not '" + std::string(text) + "'");
}

}  // namespace orlix::program

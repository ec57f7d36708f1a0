#pragma once

// What `orlix serve` runs with, as its settings (ServeSettings.hpp) resolve it from the command
// line, the environment and a config file. Plain values; ServeCommand turns them into the
// bridge's options.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orlix::program {

enum class LogFormat { Text, Json };

// Bounds on what pages may make the bridge hold; an unset one keeps the bridge's default.
struct PageLimits {
    std::optional<std::size_t> pages;
    std::optional<std::size_t> subscriptionsPerPage;
    std::optional<std::size_t> requestsInFlight;
    std::optional<std::size_t> operationsInFlight;
    std::optional<std::size_t> messagesPerFrame;
    std::optional<std::size_t> nesting;
};

struct ServeOptions {
    // An IPv4 or IPv6 address in its usual text form (no brackets).
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    // How many of the next ports a busy --port may move on to.
    std::size_t portRetries = 0;
    std::vector<std::string> allowedHosts;
    std::vector<std::string> allowedOrigins;
    // Reverse proxies whose X-Forwarded-For names the client (addresses).
    std::vector<std::string> trustedProxies;
    // HTTPS and WSS: a certificate chain and its private key, PEM files (both or neither).
    std::optional<std::string> certificateFile;
    std::optional<std::string> keyFile;
    // The path prefix the page is served under, for a proxy that keeps its sub-path.
    std::string basePath = "/";
    std::optional<std::string> root;
    std::optional<std::string> project;
    std::optional<std::string> token;
    std::optional<std::string> tokenFile;
    // Where the token or token file came from ("--token", "ORLIX_TOKEN", "FILE:LINE: token"),
    // for messages about it.
    std::string tokenSource;
    bool openBrowser = true;
    std::optional<std::string> script;
    LogFormat logFormat = LogFormat::Text;
    PageLimits limits;
};

}  // namespace orlix::program

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The program's command line.
//
//   orlix serve [--ip ADDR] [--port N] [--port-retries N] [--root DIR] [--project DIR]
//               [--token-file FILE] [--token T] [--allow-host NAME]... [--allow-origin ORIGIN]...
//               [--trusted-proxy ADDR]...
//               [--no-browser] [--script FILE.lua] [LIMITS]
//   orlix list [--json]
//   orlix run SCRIPT.lua [ARGS...]
//   orlix help
namespace orlix::program {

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
    bool openBrowser = true;
    std::optional<std::string> script;
    PageLimits limits;
};

struct RunOptions {
    std::optional<std::string> root;
    std::string script;
    std::vector<std::string> arguments;
};

struct ListOptions {
    bool json = false;
};

struct CommandLine {
    enum class Command { Serve, List, Run, Help } command = Command::Help;
    ServeOptions serve;
    ListOptions list;
    RunOptions run;
};

// A command line the program cannot run; the message says why.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// `arguments` without the program name. Throws UsageError.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

std::string usageText();

}  // namespace orlix::program

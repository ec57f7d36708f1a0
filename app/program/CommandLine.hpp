#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The program's command line: the commands serve, list and run, each with its own --help, and
// orlix --version. Serve's settings (ServeSettings.hpp) may also come from the environment and
// a config file (SettingSources.hpp).
namespace orlix::program {

using Environment = std::function<std::optional<std::string>(const std::string& name)>;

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

struct RunOptions {
    std::optional<std::string> root;
    std::string script;
    std::vector<std::string> arguments;
};

struct ListOptions {
    bool json = false;
};

struct CommandLine {
    // Print: the command line asked for a text (help, the version, a config file), in `text`.
    enum class Command { Serve, List, Run, Print } command = Command::Print;
    ServeOptions serve;
    ListOptions list;
    RunOptions run;
    std::string text;
};

// A command line the program cannot run; the message says why, and the usage names the
// command's synopsis and where its help is.
class UsageError : public std::runtime_error {
  public:
    explicit UsageError(const std::string& message, std::string usage = {})
        : std::runtime_error(message), usage_(std::move(usage)) {}
    const std::string& usage() const { return usage_; }

  private:
    std::string usage_;
};

// `arguments` without the program name; `environment` gives serve's ORLIX_* variables. Throws
// UsageError, and ConfigError (ConfigFile.hpp) for a config file that cannot be used.
CommandLine parseCommandLine(const std::vector<std::string>& arguments,
                             const Environment& environment);

// The version of the program and of the module, both recorded when they were built.
std::string versionText();

}  // namespace orlix::program

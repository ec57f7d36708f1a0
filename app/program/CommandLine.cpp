/*
 * Turns the argument list, with the command word first, into a CommandLine, or throws UsageError
 * with a text meant for the user. parseCommandLine picks a parser by the first word, and that
 * parser walks the remaining arguments by index. For serve, most values go through a small
 * function that checks one kind of value and returns it in the form to be stored. Options that
 * were not given keep their defaults, so later code can tell them from those that were.
 */
#include "CommandLine.hpp"

#include "bridge/transport/BasePath.hpp"

#include <charconv>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "bridge/transport/AccessPolicy.hpp"

namespace orlix::program {

namespace {

// Accepts decimal digits and nothing else: from_chars skips no white space and takes no plus sign,
// and for an unsigned value no minus sign either.
std::uint16_t parsePort(const std::string& text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    // Each test catches its own case: "80a" stops before the end, "70000" is read but is above the
    // range, and a number too large for unsigned sets ec.
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || value > 65535) {
        throw UsageError("--port needs a port number from 0 to 65535, not '" + text + "'");
    }
    // Loses nothing, since the value is at most 65535 here.
    return static_cast<std::uint16_t>(value);
}

// The address as its usual text ("::1" for "[::1]" too, which is how a link writes it).
std::string parseAddress(const std::string& text) {
    // More than two characters are required, so "[]" is not stripped to an empty text but fails as
    // an address. For "[::1]", 5 characters long, the 3 between the brackets remain.
    const bool bracketed = text.size() > 2 && text.front() == '[' && text.back() == ']';
    const auto bare = bracketed ? text.substr(1, text.size() - 2) : text;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(bare, error);
    if (error || (bracketed && !address.is_v6())) {
        throw UsageError(
            "--ip needs an IPv4 or IPv6 address (such as 127.0.0.1, 0.0.0.0 or ::1), not '" + text +
            "'");
    }
    // Written anew from the parsed address, so different spellings give one text:
    // "0:0:0:0:0:0:0:1" becomes "::1".
    return address.to_string();
}

// A reverse proxy's own address, as it connects to the server.
std::string trustedProxy(const std::string& text) {
    // Unlike --ip, this takes no brackets: "[::1]" is an error here.
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(text, error);
    if (error) {
        throw UsageError("--trusted-proxy needs the proxy's IPv4 or IPv6 address (such as " +
                         std::string("127.0.0.1 or ::1), not '") + text + "'");
    }
    // The normal spelling is returned here too, so an address typed in a longer form is stored as
    // the library writes it.
    return address.to_string();
}

constexpr std::size_t kMostPortRetries = 1000;

// Zero is allowed and means no further port is tried. Signs, spaces and trailing characters are
// refused as in parsePort.
std::size_t parsePortRetries(const std::string& text) {
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || value > kMostPortRetries) {
        throw UsageError("--port-retries needs a whole number from 0 to " +
                         std::to_string(kMostPortRetries) + ", not '" + text + "'");
    }
    return value;
}

// Checks the form only and returns the text unchanged. The rule is AccessPolicy's own, so the
// command line accepts just what isHostPattern does.
std::string allowedHost(const std::string& text) {
    if (!orlix::bridge::AccessPolicy::isHostPattern(text)) {
        throw UsageError(
            "--allow-host needs a host name, NAME or NAME:PORT (an IPv6 address in "
            "brackets), or *, not '" +
            text + "'");
    }
    return text;
}

// Works like allowedHost, with isOriginText as the rule.
std::string allowedOrigin(const std::string& text) {
    if (!orlix::bridge::AccessPolicy::isOriginText(text)) {
        throw UsageError(
            "--allow-origin needs an origin, http://NAME[:PORT] or "
            "https://NAME[:PORT], not '" +
            text + "'");
    }
    return text;
}

// The limits' option names, one row each.
constexpr std::pair<const char*, std::optional<std::size_t> PageLimits::*> kLimitOptions[] = {
    {"--max-pages", &PageLimits::pages},
    {"--max-subscriptions", &PageLimits::subscriptionsPerPage},
    {"--max-requests-in-flight", &PageLimits::requestsInFlight},
    {"--max-operations-in-flight", &PageLimits::operationsInFlight},
    {"--max-messages-per-frame", &PageLimits::messagesPerFrame},
    {"--max-nesting", &PageLimits::nesting},
};

// Fits a 32-bit size_t as well, so the comparison in parseLimit holds on such platforms.
constexpr std::size_t kLargestLimit = 1'000'000'000;

// Takes the option's name because all limits share this function and the error has to say which
// one was wrong. Zero is refused, unlike for ports and retries.
std::size_t parseLimit(const std::string& name, const std::string& text) {
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || value == 0 ||
        value > kLargestLimit) {
        throw UsageError(name + " needs a whole number from 1 to " + std::to_string(kLargestLimit) +
                         ", not '" + text + "'");
    }
    return value;
}

// Finds the PageLimits field an option sets, as a pointer to member that the caller applies to its
// own options. A new limit needs a row in the table and no new branch in parseServe.
std::optional<std::size_t> PageLimits::*limitNamed(const std::string& name) {
    for (const auto& [optionName, member] : kLimitOptions) {
        if (name == optionName) {
            return member;
        }
    }
    // A null member pointer tests false, which lets parseServe go on to its remaining branches.
    return nullptr;
}

// Reads the options of serve in any order. When one is repeated, the last value counts, except for
// --allow-host, --allow-origin and --trusted-proxy, which collect every value.
ServeOptions parseServe(const std::vector<std::string>& arguments) {
    ServeOptions options;
    // Starts at 1 because arguments[0] is the command word.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // --name VALUE and --name=VALUE
        std::string name = option;
        // Stays empty when there is no equals sign, which differs from "--root=", where it holds
        // an empty text.
        std::optional<std::string> inlineValue;
        // Splits at the first equals sign, so "--token=a=b" gives the name "--token" and the value
        // "a=b". The rfind from position 0 tests for the leading dashes.
        if (const auto equals = option.find('=');
            option.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = option.substr(0, equals);
            inlineValue = option.substr(equals + 1);
        }
        // Fetches the current option's value on demand, so an option without one never consumes
        // its neighbour. A branch may call it only once, as a second call could take the next
        // argument too; branches that need the value again keep it.
        const auto value = [&]() -> std::string {
            if (inlineValue) {
                return *inlineValue;
            }
            if (i + 1 >= arguments.size()) {
                throw UsageError(name + " needs a value");
            }
            // Moves the loop's own index, so the value is not read as an option next. With "--port
            // 80" at positions 1 and 2, the loop goes on at 3.
            return arguments[++i];
        };
        if (name == "--port") {
            options.port = parsePort(value());
        } else if (name == "--ip") {
            options.address = parseAddress(value());
        } else if (name == "--port-retries") {
            options.portRetries = parsePortRetries(value());
        } else if (name == "--allow-host") {
            options.allowedHosts.push_back(allowedHost(value()));
        } else if (name == "--allow-origin") {
            options.allowedOrigins.push_back(allowedOrigin(value()));
        } else if (name == "--trusted-proxy") {
            options.trustedProxies.push_back(trustedProxy(value()));
        } else if (name == "--base-url") {
            const auto text = value();
            const auto base = orlix::bridge::BasePath::parse(text);
            if (!base) {
                throw UsageError(
                    "--base-url needs a path such as /tools/dash/ (segments of "
                    "letters, digits and -._~), not '" +
                    text + "'");
            }
            // Keeps the text of the parsed path, not the text as typed.
            options.basePath = base->text();
        } else if (name == "--certfile" || name == "--keyfile") {
            // The reference selects the field to fill, so both options share the check for an
            // empty name. Whether they come as a pair can only be told after the loop.
            auto& file = name == "--certfile" ? options.certificateFile : options.keyFile;
            file = value();
            if (file->empty()) {
                throw UsageError(name + " needs a file name");
            }
        } else if (name == "--root") {
            options.root = value();
        } else if (name == "--project") {
            options.project = value();
        } else if (name == "--token") {
            options.token = value();
            // Only an empty token is refused at this point; chooseAccessToken checks the length
            // later.
            if (options.token->empty()) {
                throw UsageError("--token must not be empty");
            }
        } else if (name == "--token-file") {
            options.tokenFile = value();
            if (options.tokenFile->empty()) {
                throw UsageError("--token-file needs a file name");
            }
        } else if (name == "--script") {
            options.script = value();
        } else if (const auto limit = limitNamed(name)) {
            // For "--max-pages=50" the member pointer selects limits.pages, which becomes 50.
            options.limits.*limit = parseLimit(name, value());
        } else if (name == "--no-browser" && !inlineValue) {
            // This option takes no value, so "--no-browser=1" falls through to the error below.
            options.openBrowser = false;
        } else {
            // Quotes the whole argument, including any inline value.
            throw UsageError("serve: unknown option '" + option + "'");
        }
    }
    // True when exactly one of the two was given. It waits until all arguments are read because
    // they may come in either order.
    if (options.certificateFile.has_value() != options.keyFile.has_value()) {
        throw UsageError(options.certificateFile
                             ? "--certfile needs its key: --keyfile FILE"
                             : "--keyfile needs its certificate: --certfile FILE");
    }
    return options;
}

// Knows a single option; giving it twice changes nothing.
ListOptions parseList(const std::vector<std::string>& arguments) {
    ListOptions options;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] != "--json") {
            throw UsageError("list: unknown option '" + arguments[i] + "'");
        }
        options.json = true;
    }
    return options;
}

// For "run --root /opt a.lua --x", the loop stores /opt and moves i from 1 to 3, a.lua becomes the
// script and "--x" is passed on to it unread.
RunOptions parseRun(const std::vector<std::string>& arguments) {
    RunOptions options;
    std::size_t i = 1;
    // Options of run come before the script; everything after it is the script's.
    while (i < arguments.size() && arguments[i].rfind("--", 0) == 0) {
        if (arguments[i] == "--root" && i + 1 < arguments.size()) {
            options.root = arguments[i + 1];
            i += 2;
        } else if (arguments[i].rfind("--root=", 0) == 0) {
            // Skips the 7 characters of "--root=".
            options.root = arguments[i].substr(7);
            ++i;
        } else {
            throw UsageError("run: unknown option '" + arguments[i] + "'");
        }
    }
    // Also reached by "run" alone, where i is 1 and so is the size.
    if (i >= arguments.size()) {
        throw UsageError("run needs a script: orlix run SCRIPT.lua [ARGS...]");
    }
    options.script = arguments[i];
    // Starts one past the script; when nothing follows, the range is empty and so is the list.
    options.arguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                             arguments.end());
    return options;
}

}  // namespace

// Expects the list without the program's own name, so that the first element is the command. Only
// the options of the chosen command are filled in.
CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    if (arguments.empty()) {
        throw UsageError("no command given");
    }
    const std::string& command = arguments[0];
    if (command == "serve") {
        line.command = CommandLine::Command::Serve;
        line.serve = parseServe(arguments);
    } else if (command == "list") {
        line.command = CommandLine::Command::List;
        line.list = parseList(arguments);
    } else if (command == "run") {
        line.command = CommandLine::Command::Run;
        line.run = parseRun(arguments);
    } else if (command == "help" || command == "--help" || command == "-h") {
        // Anything after the help command is ignored.
        line.command = CommandLine::Command::Help;
    } else {
        throw UsageError("unknown command '" + command + "'");
    }
    return line;
}

// Option names and defaults are written out by hand here, so a change to the parsers or the limits
// table needs the same change in this text.
std::string usageText() {
    return "usage:\n"
           "  orlix serve [--ip ADDR] [--port N] [--port-retries N] [--root DIR]\n"
           "              [--project DIR] [--token-file FILE] [--token T]\n"
           "              [--allow-host NAME]... [--allow-origin ORIGIN]...\n"
           "              [--certfile FILE --keyfile FILE] [--base-url /PATH/]\n"
           "              [--trusted-proxy ADDR]...\n"
           "              [--no-browser] [--script FILE.lua] [LIMITS]\n"
           "      Serves the dashboard on 127.0.0.1 until Ctrl-C. --ip: another address\n"
           "      (IPv4 or IPv6; 0.0.0.0 or :: for all of this machine's; without TLS the\n"
           "      token then crosses the network in the clear). Port 0: a free port. A busy\n"
           "      --port stops the start, unless --port-retries N lets it try the next N.\n"
           "      It answers to 127.0.0.1, localhost and [::1] on any port (SSH tunnels\n"
           "      too) and to its --ip; --allow-host NAME (or NAME:PORT) adds a name, such as\n"
           "      the machine's or a proxy's; --allow-host '*' any name (dangerous: it turns\n"
           "      off the protection against DNS rebinding). --allow-origin\n"
           "      scheme://NAME[:PORT] lets pages of another address (a proxy's) use it.\n"
           "      Both may be repeated. --certfile and --keyfile (PEM: a certificate chain\n"
           "      and its key) serve HTTPS and WSS. --base-url /PATH/ serves everything under\n"
           "      that path, for a proxy that keeps it. --trusted-proxy ADDR (repeatable): a\n"
           "      proxy at ADDR names each client in X-Forwarded-For. From another machine:\n"
           "      docs/remote.md.\n"
           "      LIMITS: --max-pages N, --max-subscriptions N (per page),\n"
           "      --max-requests-in-flight N, --max-operations-in-flight N (per page),\n"
           "      --max-messages-per-frame N, --max-nesting N (depth of a publication).\n"
           "  orlix list [--json]\n"
           "      Prints the link of every running dashboard server of this user.\n"
           "  orlix run [--root DIR] SCRIPT.lua [ARGS...]\n"
           "      Runs a host script with the module loaded; exit code 1 when it fails.\n"
           "\n"
           "The installation root is --root, else ORLIX_ROOT, else the folder above bin/.\n"
           "The access token is --token, else the one in --token-file (created with a new\n"
           "token when missing; it must be private to you), else ORLIX_TOKEN, else a random\n"
           "one per start. --port and --token-file together keep the address across restarts.\n";
}

}  // namespace orlix::program

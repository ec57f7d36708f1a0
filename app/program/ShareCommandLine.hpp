#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.hpp"

namespace CLI {
class App;
}

// The command line of `orlix share`: view links with tokens of their own (create, list,
// revoke) and the rotation of the full token (rotate-full). The program's own command table
// names the command too, for its help, completion and manual (describeShare), and hands a
// share line to parseShareCommandLine.
namespace orlix::program {

struct ShareOptions {
    enum class Action { Create, List, Revoke, RotateFull } action = Action::List;
    // create
    std::vector<std::string> layouts;  // none: every layout
    std::optional<std::chrono::seconds> expires;
    std::string label;
    // revoke
    std::string id;
    // rotate-full: where serve would find the token, as serve's own options say it
    std::optional<std::string> tokenFile;
    std::optional<std::string> config;
};

struct ShareLine {
    std::optional<std::string> text;  // help to print, in place of an action
    ShareOptions options;
};

// Adds the share command and its commands to `program`.
void describeShare(CLI::App& program);

// Whether `arguments` (without the program's name) are a share command line.
bool isShareCommand(const std::vector<std::string>& arguments);

// Throws UsageError, naming the bad value and the command's usage.
ShareLine parseShareCommandLine(const std::vector<std::string>& arguments);

}  // namespace orlix::program

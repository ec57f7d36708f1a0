#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServeOptions.hpp"

// The program's command line: the commands serve, list and run, each with its own --help, and
// orlix --version. Serve's settings (ServeSettings.hpp) may also come from the environment and
// a config file (SettingSources.hpp).
namespace orlix::program {

using Environment = std::function<std::optional<std::string>(const std::string& name)>;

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

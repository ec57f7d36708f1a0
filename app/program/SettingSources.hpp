#pragma once

// Where serve's settings come from, and which wins: the command line, then the environment
// (ORLIX_PORT, …), then the config file, then the defaults. The token keeps one order across
// its sources: --token, --token-file, ORLIX_TOKEN, ORLIX_TOKEN_FILE, the config file's token,
// its token-file, else a random one (chosen later, at the start).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.hpp"

namespace orlix::program {

class ConfigFile;

// The process's environment variables (Environment: a table of them in tests).
Environment processEnvironment();

// What the command line gave, by setting name: each occurrence's value (a flag: "true").
using GivenSettings = std::map<std::string, std::vector<std::string>>;

// Throws UsageError for a value of the command line or the environment that cannot be used,
// ConfigError for one of the file (naming the file, the line and the key).
ServeOptions resolveServeOptions(const GivenSettings& commandLine, const Environment& environment,
                                 const ConfigFile* file);

// The config file serve reads: --config, else ORLIX_CONFIG, else the default one where it
// exists; none otherwise. A file named explicitly must exist.
std::optional<std::string> configFileToRead(const std::optional<std::string>& given,
                                            const Environment& environment);

// A config file with every setting of `options` (the defaults where unset), each with its help
// as a comment; a setting without a value, and the token always, as a commented-out line.
// Read back, it gives the same options.
std::string configFileText(const ServeOptions& options);

}  // namespace orlix::program

#include "SettingSources.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ConfigFile.hpp"
#include "ServeSettings.hpp"
#include "WrappedText.hpp"

namespace orlix::program {

namespace {

using Shape = ServeSetting::Shape;

// A list variable holds its values separated by commas (no host name or origin has one).
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> values;
    std::stringstream stream(text);
    std::string item;
    // Empty items are dropped and spaces are kept: "a,,b," gives "a" and "b", while "a, b" gives
    // "a" and " b".
    while (std::getline(stream, item, ',')) {
        if (!item.empty()) {
            values.push_back(item);
        }
    }
    return values;
}

// One source's values for one setting, and how to name the source in a message.
struct Found {
    std::vector<std::string> texts;
    std::string where;  // "--port", "ORLIX_PORT", "FILE:LINE: port"
    // Decides the exception type in apply() and whether resolveToken() checks the file's
    // permissions.
    bool fromFile = false;
};

std::optional<Found> fromCommandLine(const ServeSetting& setting, const GivenSettings& given) {
    const auto it = given.find(setting.name);
    if (it == given.end() || it->second.empty()) {
        return std::nullopt;
    }
    // Every occurrence is passed on in the order given, so for a text setting the last one applied
    // is the one that counts.
    return Found{it->second, setting.optionName()};
}

std::optional<Found> fromEnvironment(const ServeSetting& setting, const Environment& environment) {
    const auto name = setting.environmentName();
    const auto value = environment(name);
    // An empty variable is an unset one, as shells treat VAR=, whatever the setting's kind: it
    // leaves the config file's value (a list, a switch, a number) in force.
    if (!value || value->empty()) {
        return std::nullopt;
    }
    if (setting.shape == Shape::List) {
        auto values = splitList(*value);
        if (values.empty()) {
            return std::nullopt;  // only commas: no value given either
        }
        return Found{std::move(values), name};
    }
    return Found{{*value}, name};
}

std::optional<Found> fromFile(const ServeSetting& setting, const ConfigFile* file) {
    if (file == nullptr) {
        return std::nullopt;
    }
    const auto* value = file->find(setting.name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // The position and key end in a colon here, since the error text is appended after a single
    // space.
    return Found{value->texts, file->where(*value) + ": " + setting.name + ":", true};
}

// Stops at the first refused value. Earlier values of the same list are already in the options by
// then, so a caller must drop the options when this throws.
void apply(const ServeSetting& setting, const Found& found, ServeOptions& options) {
    for (const auto& text : found.texts) {
        try {
            setting.apply(options, text);
        } catch (const SettingError& error) {
            const auto message = found.where + " " + error.what();
            if (found.fromFile) {
                throw ConfigError(message);
            }
            throw UsageError(message);
        }
    }
}

// The result refers into the vector behind serveSettings(). A name missing from that table is a
// programming error, hence logic_error and not one of the user-facing errors.
const ServeSetting& settingNamed(const std::string& name) {
    for (const auto& setting : serveSettings()) {
        if (setting.name == name) {
            return setting;
        }
    }
    throw std::logic_error("no setting " + name);
}

bool isTokenSetting(const ServeSetting& setting) {
    return setting.name == "token" || setting.name == "token-file";
}

// The first source of the token, in its one order across all sources.
void resolveToken(const GivenSettings& commandLine, const Environment& environment,
                  const ConfigFile* file, ServeOptions& options) {
    const auto& token = settingNamed("token");
    const auto& tokenFile = settingNamed("token-file");
    const std::optional<Found> candidates[] = {
        fromCommandLine(token, commandLine),
        fromCommandLine(tokenFile, commandLine),
        fromEnvironment(token, environment),
        fromEnvironment(tokenFile, environment),
        fromFile(token, file),
        fromFile(tokenFile, file),
    };
    // Runs parallel to the candidates: entry i is the setting that candidate i was looked up for,
    // so both arrays must change together. With ORLIX_TOKEN_FILE and a token in the file, i = 3
    // wins and the token-file setting is applied.
    const ServeSetting* settings[] = {&token, &tokenFile, &token, &tokenFile, &token, &tokenFile};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        const auto& found = candidates[i];
        if (!found) {
            continue;
        }
        // Checked only once the file's token has won, so a token overridden by an earlier source
        // does not make serve refuse the file. The file pointer cannot be null here, as fromFile
        // is set only when there is a file.
        if (settings[i] == &token && found->fromFile && !file->privateToUser()) {
            throw ConfigError(found->where +
                              " a config file that holds the token must be yours and private to "
                              "you (chmod 600 " +
                              file->path().string() + "), or name a --token-file instead");
        }
        apply(*settings[i], *found, options);
        options.tokenSource = found->where;
        return;
    }
}

// Adds the surrounding quotes as well: a"b becomes "a\"b". The JSON library throws on text that is
// not valid UTF-8.
std::string tomlText(const std::string& text) {
    // A TOML basic string escapes as JSON does.
    return nlohmann::json(text).dump();
}

// Needs at least one value except for a list, because front() is undefined on an empty vector;
// configFileText() tests for that first. Numbers and flags are written bare, so that TOML reads
// them as such and not as strings.
std::string tomlValue(const ServeSetting& setting, const std::vector<std::string>& values) {
    switch (setting.shape) {
        case Shape::Number:
        case Shape::Flag:
            return values.front();
        case Shape::Text:
            return tomlText(values.front());
        case Shape::List: {
            std::string text = "[";
            for (std::size_t i = 0; i < values.size(); ++i) {
                text += (i == 0 ? "" : ", ") + tomlText(values[i]);
            }
            return text + "]";
        }
    }
    return {};
}

// Shows the form a value takes: a list whose value name is ADDR gives ["ADDR"], a text setting
// "ADDR".
std::string placeholder(const ServeSetting& setting) {
    return setting.shape == Shape::List ? "[" + tomlText(setting.valueName) + "]"
                                        : tomlText(setting.valueName);
}

}  // namespace

Environment processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        // getenv() returns null for an unset variable, which must not reach the string
        // constructor; a variable set to nothing stays distinct as an empty string.
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

ServeOptions resolveServeOptions(const GivenSettings& commandLine, const Environment& environment,
                                 const ConfigFile* file) {
    ServeOptions options;
    for (const auto& setting : serveSettings()) {
        // Taken one by one, --token-file and ORLIX_TOKEN would both be applied, as each is the
        // first source of its own setting.
        if (isTokenSetting(setting)) {
            continue;
        }
        // The order in the braces is the precedence. The break means sources are never merged:
        // with --port 8080 and ORLIX_PORT=9000 only 8080 is applied, and a list from the command
        // line replaces the file's list.
        for (const auto& found : {fromCommandLine(setting, commandLine),
                                  fromEnvironment(setting, environment), fromFile(setting, file)}) {
            if (found) {
                apply(setting, *found, options);
                break;
            }
        }
    }
    resolveToken(commandLine, environment, file, options);
    try {
        checkServeOptions(options);
    } catch (const SettingError& error) {
        // A bad combination may span several sources, so the message names none.
        throw UsageError(error.what());
    }
    return options;
}

std::optional<std::string> configFileToRead(const std::optional<std::string>& given,
                                            const Environment& environment) {
    // Returned without looking whether it exists, so a mistyped path is not quietly taken for
    // having no config file.
    if (given) {
        return given;
    }
    if (const auto named = environment("ORLIX_CONFIG"); named && !named->empty()) {
        return named;
    }
    const auto fallback = ConfigFile::defaultPath(environment);
    std::error_code error;
    // The error_code overload reports false where the path cannot be examined, so that case counts
    // as no file instead of throwing.
    if (fallback && std::filesystem::exists(*fallback, error)) {
        return fallback->string();
    }
    return std::nullopt;
}

std::string configFileText(const ServeOptions& options) {
    std::string text =
        "# The settings of orlix serve. It reads --config FILE, else ORLIX_CONFIG, else\n"
        "# $XDG_CONFIG_HOME/orlix/config.toml (~/.config/orlix/config.toml). The command line\n"
        "# and the ORLIX_* environment variables win over this file.\n";
    for (const auto& setting : serveSettings()) {
        text += "\n# " + wrapText(setting.help, 78, "# ") + "\n";
        const auto values = setting.current(options);
        // The secret test keeps a token out of the text even when it is set.
        if (setting.secret || values.empty()) {
            text += "# " + setting.name + " = " + placeholder(setting) + "\n";
        } else {
            text += setting.name + " = " + tomlValue(setting, values) + "\n";
        }
    }
    return text;
}

}  // namespace orlix::program

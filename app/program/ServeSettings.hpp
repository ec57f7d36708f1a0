#pragma once

// The settings of `orlix serve`, one row each: the command-line option, the environment
// variable and the config-file key of a setting all come from its name, and so do its help,
// the generated config file, the shell completion and the manual page. A value from any of
// the three sources is checked by the same function, so it is refused in the same words.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ServeOptions.hpp"
#include "bridge/BridgeSettings.hpp"

namespace orlix::program {

// A setting's value that cannot be used; the text completes "<where the value came from> …".
class SettingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ServeSetting {
    enum class Shape {
        Text,    // one value; given again, the last one counts
        Number,  // one whole number
        List,    // may be given several times (a config file: an array; the environment:
                 // values separated by commas)
        Flag,    // no value on the command line; true or false elsewhere
    };

    // "port-retries": the option --port-retries, the variable ORLIX_PORT_RETRIES and the
    // config-file key port-retries.
    std::string name;
    Shape shape = Shape::Text;
    std::string valueName;  // "N", "ADDR", …; empty for a flag
    std::string help;
    // Stores one value (a list: one element; a flag: "true" or "false"). Throws SettingError.
    std::function<void(ServeOptions&, const std::string&)> apply;
    // The setting's values in `options`, as apply() takes them; empty when it is unset.
    std::function<std::vector<std::string>(const ServeOptions&)> current;
    // Whether the value is a secret: never shown (a generated config file leaves it out).
    bool secret = false;
    // Puts the setting's value into the bridge's options; none for a setting of the program.
    std::function<void(const ServeOptions&, orlix::bridge::BayeuxServerOptions&)> toBridge =
        nullptr;

    std::string optionName() const { return "--" + name; }
    std::string environmentName() const;
};

// Every setting of serve, in the order help shows them.
const std::vector<ServeSetting>& serveSettings();

// The bridge's options as `options` set them (every setting's toBridge); the rest keep the
// bridge's defaults.
orlix::bridge::BayeuxServerOptions bridgeOptionsOf(const ServeOptions& options);

// Checks what only the settings together can tell (a certificate needs its key). Throws
// SettingError.
void checkServeOptions(const ServeOptions& options);

// "1", "true", "yes" and "on" are true; "0", "false", "no", "off" and "" false. Throws
// SettingError for anything else.
bool parseSwitch(std::string_view text);

}  // namespace orlix::program

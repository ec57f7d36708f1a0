#include "CommandLine.hpp"

#include <CLI/CLI.hpp>

#include "ConfigFile.hpp"
#include "HelpFormatter.hpp"
#include "ProgramDocs.hpp"
#include "ServeSettings.hpp"
#include "SettingSources.hpp"
#include "ShareCommandLine.hpp"

namespace orlix::program {

namespace {

constexpr const char* kServeFooter =
    "Every option may also be set by an environment variable named after it (--port: "
    "ORLIX_PORT, --token-file: ORLIX_TOKEN_FILE; lists separated by commas; an empty one counts "
    "as unset) or in a config file "
    "(--generate-config prints one). The command line wins over the environment, and both over "
    "the file. The token comes from --token, else --token-file, else ORLIX_TOKEN, else "
    "ORLIX_TOKEN_FILE, else the config file's token or token-file, else a random one per start. "
    "From another machine: docs/remote.md.";

// The program's commands as CLI11 sees them, and where each parse leaves what it found.
struct Commands {
    CLI::App app{
        "orlix: the dashboard host. Serves the dashboard of a project to browsers, "
        "lists the servers you run, and runs host scripts.",
        "orlix"};
    CLI::App* serve = nullptr;
    CLI::App* list = nullptr;
    CLI::App* run = nullptr;
    std::map<std::string, CLI::Option*> serveOptions;  // by setting name
    CLI::Option* config = nullptr;
    CLI::Option* generateConfig = nullptr;
    CLI::Option* bashCompletion = nullptr;
    CLI::Option* manPage = nullptr;
    bool listJson = false;
    std::optional<std::string> runRoot;
};

void describeServe(Commands& commands) {
    auto* serve = commands.app.add_subcommand(
        "serve",
        "Serves the dashboard on 127.0.0.1 until Ctrl-C and prints its link (with the access "
        "token).");
    commands.serve = serve;
    serve->footer(kServeFooter);
    for (const auto& setting : serveSettings()) {
        CLI::Option* option = nullptr;
        if (setting.shape == ServeSetting::Shape::Flag) {
            option = serve->add_flag(setting.optionName())->description(setting.help);
        } else {
            option = serve->add_option(setting.optionName(), setting.help)
                         ->type_name(setting.valueName)
                         ->allow_extra_args(false);
            if (setting.shape == ServeSetting::Shape::List) {
                option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            } else {
                option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
            }
        }
        commands.serveOptions[setting.name] = option;
    }
    commands.config = serve
                          ->add_option("--config",
                                       "The config file to read (default: ORLIX_CONFIG, else "
                                       "~/.config/orlix/config.toml where it exists).")
                          ->type_name("FILE");
    commands.generateConfig =
        serve->add_flag("--generate-config")
            ->description(
                "Prints a config file with every setting (these options applied) and exits.");
}

void describeOthers(Commands& commands) {
    commands.list =
        commands.app.add_subcommand("list", "Prints the link of every dashboard server you run.");
    commands.list->add_flag("--json", commands.listJson, "Prints them as JSON, for scripts.");

    commands.run = commands.app.add_subcommand(
        "run", "Runs a host script with the module loaded; exit code 1 when it fails.");
    commands.run
        ->add_option("--root", commands.runRoot,
                     "The installation root (default: ORLIX_ROOT, else the folder above "
                     "bin/).")
        ->type_name("DIR");
    // Everything from the script on is the script's, options too.
    commands.run->prefix_command();

    // For the build, which writes the shell completion and the manual from them.
    commands.bashCompletion = commands.app.add_flag("--bash-completion")->group("");
    commands.manPage = commands.app.add_flag("--man-page")->group("");
}

void describe(Commands& commands) {
    commands.app.formatter(std::make_shared<HelpFormatter>());
    commands.app.set_version_flag("--version", versionText());
    commands.app.require_subcommand(0, 1);
    describeServe(commands);
    describeOthers(commands);
    // Parsed on its own (main.cpp); named here for the help, the completion and the manual.
    describeShare(commands.app);
}

std::string usageOf(const CLI::App& command) {
    const std::string name = command.get_parent() ? "orlix " + command.get_name() : "orlix";
    return HelpFormatter().make_usage(&command, name) + "Run '" + name +
           " --help' for the options.\n";
}

CommandLine printing(std::string text) {
    CommandLine line;
    line.text = std::move(text);
    return line;
}

GivenSettings givenSettings(const Commands& commands) {
    GivenSettings given;
    for (const auto& [name, option] : commands.serveOptions) {
        if (option->count() == 0) {
            continue;
        }
        if (option->get_type_size() == 0) {
            given[name] = {"true"};
        } else {
            given[name] = option->results();
        }
    }
    return given;
}

CommandLine serveLine(const Commands& commands, const Environment& environment) {
    const auto given = givenSettings(commands);
    std::optional<std::string> named;
    if (commands.config->count() > 0) {
        named = commands.config->results().back();
    }
    std::optional<ConfigFile> file;
    if (const auto path = configFileToRead(named, environment)) {
        file = ConfigFile::load(*path);
    }
    CommandLine line;
    try {
        line.serve = resolveServeOptions(given, environment, file ? &*file : nullptr);
    } catch (const UsageError& error) {
        throw UsageError(error.what(), usageOf(*commands.serve));
    }
    if (commands.generateConfig->count() > 0) {
        line.text = configFileText(line.serve);
        return line;
    }
    line.command = CommandLine::Command::Serve;
    return line;
}

CommandLine runLine(const Commands& commands) {
    auto rest = commands.run->remaining();
    if (rest.empty()) {
        throw UsageError("run needs a script: orlix run SCRIPT.lua [ARGS...]",
                         usageOf(*commands.run));
    }
    CommandLine line;
    line.command = CommandLine::Command::Run;
    line.run.root = commands.runRoot;
    line.run.script = rest.front();
    line.run.arguments.assign(rest.begin() + 1, rest.end());
    return line;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments,
                             const Environment& environment) {
    Commands commands;
    describe(commands);
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        commands.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        const CLI::App* asked = commands.app.get_subcommands().empty()
                                    ? &commands.app
                                    : commands.app.get_subcommands().front();
        return printing(asked->help());
    } catch (const CLI::CallForVersion&) {
        return printing(versionText() + "\n");
    } catch (const CLI::ParseError& error) {
        const auto chosen = commands.app.get_subcommands();
        throw UsageError(error.what(), usageOf(chosen.empty() ? commands.app : *chosen.front()));
    }
    if (commands.bashCompletion->count() > 0) {
        return printing(bashCompletion(commands.app));
    }
    if (commands.manPage->count() > 0) {
        return printing(manPage(commands.app));
    }
    if (commands.serve->parsed()) {
        return serveLine(commands, environment);
    }
    if (commands.list->parsed()) {
        CommandLine line;
        line.command = CommandLine::Command::List;
        line.list.json = commands.listJson;
        return line;
    }
    if (commands.run->parsed()) {
        return runLine(commands);
    }
    throw UsageError(
        arguments.empty() ? "no command given" : "unknown command '" + arguments.front() + "'",
        usageOf(commands.app));
}

std::string versionText() {
    return std::string("orlix ") + ORLIX_PROGRAM_VERSION + "\nmodule dashboard_ui " +
           DASHBOARD_UI_MODULE_VERSION;
}

}  // namespace orlix::program

#include "ProgramDocs.hpp"

#include <algorithm>

#include <CLI/CLI.hpp>

#include "CommandLine.hpp"
#include "ServeSettings.hpp"

namespace orlix::program {

namespace {

// The commands and options that help shows (not the build's own).
std::vector<const CLI::App*> commandsOf(const CLI::App& program) {
    // With a filter CLI11 returns the subcommands that are defined; without one it returns those
    // met while parsing, and these texts are made whatever the command line held.
    return program.get_subcommands([](const CLI::App*) { return true; });
}

// An argument without a name (revoke's ID) is no option: its command's text names it.
std::vector<const CLI::Option*> optionsOf(const CLI::App& command) {
    return command.get_options([](const CLI::Option* option) {
        return !option->get_group().empty() && option->nonpositional();
    });
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// The option's value completes as a file, a folder, one of its words, or not at all.
std::string valueCompletion(const CLI::Option& option) {
    // The test for FILE is a search, so a type such as "FILE.lua" completes as a file too, while
    // DIR has to match exactly. A type such as "text|json" becomes the word list "text json".
    // Other types, such as a number's N, end in an empty reply, so bash offers nothing misleading.
    const auto type = option.get_type_name();
    if (type.find("FILE") != std::string::npos) {
        return "COMPREPLY=($(compgen -f -- \"$cur\"))";
    }
    if (type == "DIR") {
        return "COMPREPLY=($(compgen -d -- \"$cur\"))";
    }
    if (type.find('|') != std::string::npos) {
        std::string words = type;
        std::replace(words.begin(), words.end(), '|', ' ');
        return "COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))";
    }
    return "COMPREPLY=()";
}

// The case of `command`, the word at `depth` of the line (1: serve, 2: share's create).
std::string commandCase(const CLI::App& command, std::size_t depth) {
    const std::string indent(8 + 8 * (depth - 1), ' ');
    std::vector<std::string> names;
    std::string valueCases;
    for (const auto* option : optionsOf(command)) {
        const auto name = option->get_name();
        names.push_back(name);
        if (option->get_type_size() != 0) {
            valueCases +=
                indent + "        " + name + ") " + valueCompletion(*option) + "; return ;;\n";
        }
    }
    std::string text = indent + command.get_name() + ")\n";
    if (const auto commands = commandsOf(command); !commands.empty()) {
        // share: its commands first, then each one's options.
        std::vector<std::string> words;
        for (const auto* sub : commands) {
            words.push_back(sub->get_name());
        }
        const auto next = std::to_string(depth + 1);
        text += indent + "    if (( COMP_CWORD == " + next +
                " )); then COMPREPLY=($(compgen -W \"" + joined(words) +
                "\" -- \"$cur\")); return; fi\n" + indent + "    case ${COMP_WORDS[" + next +
                "]} in\n";
        for (const auto* sub : commands) {
            text += commandCase(*sub, depth + 1);
        }
        return text + indent + "    esac ;;\n";
    }
    if (!valueCases.empty()) {
        text += indent + "    case $prev in\n" + valueCases + indent + "    esac\n";
    }
    if (command.get_prefix_command()) {
        // run: after the script every word is the script's.
        text += indent +
                "    if [[ $cur != -* ]]; then COMPREPLY=($(compgen -f -- \"$cur\")); "
                "return; fi\n";
    }
    text += indent + "    COMPREPLY=($(compgen -W \"" + joined(names) + "\" -- \"$cur\")) ;;\n";
    return text;
}

// Roff text: no line may start with a control character, and backslashes and dashes are
// written as roff reads them.
std::string roff(const std::string& text) {
    // Escapes character by character: "--port" becomes "\-\-port", which roff prints as real minus
    // signs that can be copied into a shell.
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // A leading dot or quote would make roff take the line as a request and drop it from the page;
    // "\&" prints nothing but moves that character off the line's start.
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

std::string manOptions(const CLI::App& command) {
    std::string text;
    // Each option is a tagged paragraph: the name in bold, the value's type in italics, then the
    // description. An option --port with type N gives ".B \-\-port \fIN\fR".
    for (const auto* option : optionsOf(command)) {
        text += ".TP\n.B " + roff(option->get_name());
        if (option->get_type_size() != 0) {
            text += " \\fI" + roff(option->get_type_name()) + "\\fR";
        }
        text += "\n" + roff(option->get_description()) + "\n";
    }
    return text;
}

std::string manEnvironment() {
    std::string text =
        ".SH ENVIRONMENT\n"
        "An empty variable counts as unset. A list variable holds its values separated by "
        "commas.\n";
    for (const auto& setting : serveSettings()) {
        text += ".TP\n.B " + setting.environmentName() + "\nAs " + roff(setting.optionName()) +
                " of serve.\n";
    }
    text +=
        ".TP\n.B ORLIX_CONFIG\nAs \\-\\-config of serve.\n"
        ".TP\n.B ORLIX_ROOT\nThe installation root of every command.\n"
        ".TP\n.B XDG_CONFIG_HOME\nWhere serve's default config file is.\n"
        ".TP\n.B XDG_RUNTIME_DIR\nWhere the files of running servers are.\n";
    return text;
}

}  // namespace

std::string bashCompletion(const CLI::App& program) {
    std::vector<std::string> words;
    for (const auto* command : commandsOf(program)) {
        words.push_back(command->get_name());
    }
    for (const auto* option : optionsOf(program)) {
        words.push_back(option->get_name());
    }
    std::string text =
        "# bash completion for orlix, made by `orlix --bash-completion`.\n"
        "_orlix() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    if (( COMP_CWORD == 1 )); then\n"
        "        COMPREPLY=($(compgen -W \"" +
        joined(words) +
        "\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    case ${COMP_WORDS[1]} in\n";
    for (const auto* command : commandsOf(program)) {
        text += commandCase(*command, 1);
    }
    text +=
        "    esac\n"
        "}\n"
        "complete -F _orlix orlix\n";
    return text;
}

std::string manPage(const CLI::App& program) {
    std::string text = ".TH ORLIX 1 \"\" \"" +
                       roff(versionText().substr(0, versionText().find('\n'))) +
                       "\" \"User Commands\"\n"
                       ".SH NAME\n"
                       "orlix \\- the dashboard host\n"
                       ".SH SYNOPSIS\n";
    for (const auto* command : commandsOf(program)) {
        if (!commandsOf(*command).empty()) {
            text +=
                ".B orlix " + command->get_name() + "\n\\fICOMMAND\\fR [\\fIOPTIONS\\fR]\n.br\n";
            continue;
        }
        text += ".B orlix " + command->get_name() + "\n[\\fIOPTIONS\\fR]" +
                (command->get_prefix_command() ? " \\fISCRIPT.lua\\fR [\\fIARGS\\fR...]" : "") +
                "\n.br\n";
    }
    text +=
        ".B orlix \\-\\-version\n"
        ".SH DESCRIPTION\n" +
        roff(program.get_description()) + "\n";
    text += ".SH OPTIONS\n" + manOptions(program);
    for (const auto* command : commandsOf(program)) {
        text += ".SH " + roff(command->get_name()) + "\n" + roff(command->get_description()) +
                "\n" + manOptions(*command);
        for (const auto* sub : commandsOf(*command)) {
            text += ".SS " + roff(command->get_name() + " " + sub->get_name()) + "\n" +
                    roff(sub->get_description()) + "\n" + manOptions(*sub);
        }
        if (!command->get_footer().empty()) {
            text += ".PP\n" + roff(command->get_footer()) + "\n";
        }
    }
    text += manEnvironment();
    text +=
        ".SH FILES\n"
        ".TP\n.I ~/.config/orlix/config.toml\nServe's default config file.\n"
        ".TP\n.I $XDG_RUNTIME_DIR/orlix/\nOne file per running server (else "
        "~/.orlix/runtime/).\n"
        ".SH SEE ALSO\n"
        "The README and docs/ of the installation's source.\n";
    return text;
}

}  // namespace orlix::program

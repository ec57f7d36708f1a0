#include "ShareCommandLine.hpp"

#include <CLI/CLI.hpp>

#include "HelpFormatter.hpp"
#include "ShareDuration.hpp"

namespace orlix::program {

namespace {

constexpr const char* kShareFooter =
    "A view link opens the dashboard to watch only: the server lets its pages read the granted "
    "layouts and nothing else, and refuses every request that would change something. The "
    "grants are kept in grants.toml beside the config file (~/.config/orlix/), which holds only "
    "a hash of each token; a running server sees a new grant, a revoke and an expiry within a "
    "second. Sharing through a tunnel or a proxy: docs/remote.md.";

constexpr std::size_t kLongestLabel = 200;

bool hasControlCharacters(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// A label or a layout name goes into the grants file and onto the terminal: one line of text.
std::string checkedText(const std::string& text, const char* what, std::size_t longest) {
    if (text.size() > longest) {
        throw CLI::ValidationError(std::string(what) + " is longer than " +
                                   std::to_string(longest) + " bytes");
    }
    if (hasControlCharacters(text)) {
        throw CLI::ValidationError(std::string(what) + " holds control characters");
    }
    return text;
}

void describeCreate(CLI::App& share) {
    auto* create = share.add_subcommand(
        "create",
        "Makes a view link with a token of its own and prints it (for each server you run).");
    create
        ->add_option("--layout",
                     "A layout the link shows; repeat it for more (default: every "
                     "layout).")
        ->type_name("NAME")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    create
        ->add_option("--expires",
                     "How long the link works: 30m, 2h, 7d, 1h30m (s, m, h, d, w; at most a year). "
                     "Default: until revoked.")
        ->type_name("DURATION")
        ->allow_extra_args(false);
    create->add_option("--label", "What the link is for (\"team screen\"); list shows it.")
        ->type_name("TEXT")
        ->allow_extra_args(false);
}

void describeRotate(CLI::App& share) {
    auto* rotate = share.add_subcommand(
        "rotate-full",
        "Replaces the full token in its token file with a new one: the old full link stops "
        "working. Refused when the token is given as text (--token, ORLIX_TOKEN, the config "
        "file's token).");
    rotate
        ->add_option("--token-file",
                     "The token file, as serve's --token-file (default: where "
                     "serve finds it: ORLIX_TOKEN_FILE, the config file).")
        ->type_name("FILE")
        ->allow_extra_args(false);
    rotate->add_option("--config", "The config file, as serve's --config.")
        ->type_name("FILE")
        ->allow_extra_args(false);
}

std::vector<std::string> resultsOf(const CLI::App& command, const std::string& option) {
    const auto* found = command.get_option_no_throw(option);
    return found == nullptr ? std::vector<std::string>{} : found->results();
}

std::optional<std::string> lastOf(const CLI::App& command, const std::string& option) {
    const auto results = resultsOf(command, option);
    return results.empty() ? std::nullopt : std::optional(results.back());
}

std::string usageOf(const CLI::App& command) {
    std::string name = command.get_name();
    for (const auto* parent = command.get_parent(); parent != nullptr;
         parent = parent->get_parent()) {
        name = parent->get_name() + " " + name;
    }
    return HelpFormatter().make_usage(&command, name) + "Run '" + name +
           " --help' for the options.\n";
}

const CLI::App& chosen(const CLI::App& program) {
    const CLI::App* command = &program;
    for (;;) {
        const auto parsed = command->get_subcommands();
        if (parsed.empty()) {
            return *command;
        }
        command = parsed.front();
    }
}

ShareOptions createOptions(const CLI::App& create) {
    ShareOptions options;
    options.action = ShareOptions::Action::Create;
    for (const auto& layout : resultsOf(create, "--layout")) {
        if (layout.empty()) {
            throw CLI::ValidationError("--layout: a layout name is not empty");
        }
        options.layouts.push_back(checkedText(layout, "--layout", kLongestLabel));
    }
    if (const auto expires = lastOf(create, "--expires")) {
        try {
            options.expires = parseShareDuration(*expires);
        } catch (const std::invalid_argument& error) {
            throw CLI::ValidationError(std::string("--expires: ") + error.what());
        }
    }
    options.label = checkedText(lastOf(create, "--label").value_or(""), "--label", kLongestLabel);
    return options;
}

ShareOptions optionsOf(const CLI::App& command) {
    const std::string name = command.get_name();
    if (name == "create") {
        return createOptions(command);
    }
    ShareOptions options;
    if (name == "revoke") {
        options.action = ShareOptions::Action::Revoke;
        options.id = lastOf(command, "id").value_or("");
    } else if (name == "rotate-full") {
        options.action = ShareOptions::Action::RotateFull;
        options.tokenFile = lastOf(command, "--token-file");
        options.config = lastOf(command, "--config");
    }
    return options;
}

}  // namespace

void describeShare(CLI::App& program) {
    auto* share = program.add_subcommand(
        "share", "Makes, lists and revokes view links that may only watch the dashboard.");
    share->footer(kShareFooter);
    share->require_subcommand(1, 1);
    describeCreate(*share);
    share->add_subcommand("list",
                          "Prints the view grants: id, label, layouts, when made, when they "
                          "expire, when last used (never a token).");
    auto* revoke = share->add_subcommand(
        "revoke", "Ends the view link ID (as list shows it): its open pages close within 2 s.");
    revoke->add_option("id", "The grant's id.")->required()->type_name("ID");
    describeRotate(*share);
}

bool isShareCommand(const std::vector<std::string>& arguments) {
    return !arguments.empty() && arguments.front() == "share";
}

ShareLine parseShareCommandLine(const std::vector<std::string>& arguments) {
    CLI::App program{"", "orlix"};
    program.formatter(std::make_shared<HelpFormatter>());
    describeShare(program);
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        program.parse(reversed);
        const CLI::App& command = chosen(program);
        return {std::nullopt, optionsOf(command)};
    } catch (const CLI::CallForHelp&) {
        return {chosen(program).help(), {}};
    } catch (const CLI::ParseError& error) {
        throw UsageError(error.what(), usageOf(chosen(program)));
    }
}

}  // namespace orlix::program

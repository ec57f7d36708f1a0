/*
 * Overrides the parts of CLI11's formatter that print free text or the usage line. Texts that
 * start at the left edge are wrapped to the full width; those beside a name get the width left
 * after the name column.
 */
#include "HelpFormatter.hpp"

#include <sstream>

#include "WrappedText.hpp"

namespace orlix::program {

HelpFormatter::HelpFormatter() {
    label("Usage", "usage");
    label("Subcommands", "Commands");
    column_width(kOptionColumn);
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
    const auto& description = app->get_description();
    // An empty description gives no text at all, not even a blank line.
    return description.empty() ? std::string() : wrapText(description, kWidth) + "\n";
}

std::string HelpFormatter::make_footer(const CLI::App* app) const {
    const auto& footer = app->get_footer();
    return footer.empty() ? std::string() : wrapText(footer, kWidth) + "\n";
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string) const {
    std::string name = app->get_name();
    // Walks up from the command and puts each parent's name in front: "serve" becomes "orlix
    // serve" when its parent is "orlix". The name CLI11 passes in is not used.
    for (const auto* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
        name = parent->get_name() + " " + name;
    }
    // The filter accepts every defined subcommand; without one, CLI11 would list those parsed from
    // the command line.
    const bool hasCommands = !app->get_subcommands([](const CLI::App*) { return true; }).empty();
    // A command that hands the rest of its line on (run) takes a script and its arguments.
    const std::string rest = hasCommands                 ? " COMMAND"
                             : app->get_prefix_command() ? " SCRIPT.lua [ARGS...]"
                                                         : "";
    return "usage: " + name + " [OPTIONS]" + rest + "\n";
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
    std::stringstream out;
    // The text is wrapped to 80 - 30 = 50 columns, so that with the 30-column indent a line ends
    // within 80.
    CLI::detail::format_help(out, sub->get_name(),
                             wrapText(sub->get_description(), kWidth - kOptionColumn),
                             kOptionColumn);
    return out.str();
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const {
    return wrapText(option->get_description(), kWidth - kOptionColumn);
}

}  // namespace orlix::program

#pragma once

// The program's help texts: CLI11's layout, with every text wrapped to the terminal's usual 80
// columns (CLI11 leaves long descriptions on one line) and the full command name in the usage
// line ("usage: orlix serve [OPTIONS]").

#include <CLI/CLI.hpp>

namespace orlix::program {

class HelpFormatter : public CLI::Formatter {
  public:
    static constexpr std::size_t kWidth = 80;
    static constexpr std::size_t kOptionColumn = 30;

    HelpFormatter();

    std::string make_description(const CLI::App* app) const override;
    std::string make_footer(const CLI::App* app) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
    std::string make_option_desc(const CLI::Option* option) const override;
};

}  // namespace orlix::program

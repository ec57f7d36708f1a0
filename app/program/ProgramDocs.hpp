#pragma once

// The shell completion and the manual page of the program, made from its command-line
// description, so that both name every option the program takes.

#include <string>

namespace CLI {
class App;
}

namespace orlix::program {

// A bash completion script for `orlix` (to be sourced, or installed in
// share/bash-completion/completions/orlix).
std::string bashCompletion(const CLI::App& program);

// The manual page orlix(1), in roff.
std::string manPage(const CLI::App& program);

}  // namespace orlix::program

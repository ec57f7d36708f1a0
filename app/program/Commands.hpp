#pragma once

#include <string>
#include <vector>

#include "CommandLine.hpp"

// The program's commands. Each runs on the process's main thread and returns the exit code;
// errors that end a command are printed to standard error.
namespace orlix::program {

// Serves until SIGINT or SIGTERM (0 then) or until a script calls os.exit (its code then); 1
// when start-up or the given script fails. Either way the stop is the same orderly one.
int serve(const ServeOptions& options);
// Prints the running servers of this user (removing the files of ended ones); 0.
int list(const ListOptions& options);
// 0 when the script ran to its end, 1 when it (or a callback it left behind) raised an error,
// the code a script gave os.exit when one called it; the host ends in order in every case.
int run(const RunOptions& options);
// `orlix share ...` (`arguments` without the program's name; ShareCommandLine.hpp); 0 when done.
int share(const std::vector<std::string>& arguments, const Environment& environment);

}  // namespace orlix::program

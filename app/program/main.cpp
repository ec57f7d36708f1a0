// orlix: the stand-in host program. Loads the dashboard module into the stand-in host, runs
// host scripts, and serves the dashboard to browsers.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.hpp"
#include "Commands.hpp"
#include "ConfigFile.hpp"
#include "LuaSupport.hpp"
#include "SettingSources.hpp"
#include "ShareCommandLine.hpp"

int main(int argc, char** argv) {
    using namespace orlix::program;
    try {
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        if (isShareCommand(arguments)) {
            return share(arguments, processEnvironment());
        }
        const CommandLine line = parseCommandLine(arguments, processEnvironment());
        switch (line.command) {
            case CommandLine::Command::Serve:
                return serve(line.serve);
            case CommandLine::Command::List:
                return list(line.list);
            case CommandLine::Command::Run:
                return run(line.run);
            case CommandLine::Command::Print:
                std::cout << line.text;
                return 0;
        }
    } catch (const UsageError& error) {
        std::cerr << "orlix: " << error.what() << "\n" << error.usage();
        return 2;
    } catch (const ConfigError& error) {
        std::cerr << "orlix: " << error.what() << std::endl;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "orlix: " << orlix::lua::describeException(error) << std::endl;
        return 1;
    }
    return 1;
}

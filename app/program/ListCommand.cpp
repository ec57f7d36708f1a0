#include <iostream>
#include <nlohmann/json.hpp>

#include "Commands.hpp"
#include "RunningServers.hpp"

namespace orlix::program {

int list(const ListOptions& options) {
    const auto servers = listRunningServers(runtimeFolder());
    if (options.json) {
        std::cout << nlohmann::json(servers).dump(2) << std::endl;
        return 0;
    }
    if (servers.empty()) {
        std::cout << "No dashboard server is running." << std::endl;
        return 0;
    }
    std::cout << "Running dashboard servers:\n";
    for (const auto& server : servers) {
        std::cout << server.url << "  (pid " << server.pid << ", project " << server.project
                  << ")\n";
    }
    std::cout.flush();
    return 0;
}

}  // namespace orlix::program

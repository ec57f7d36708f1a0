#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Commands.hpp"
#include "RunningServers.hpp"

namespace orlix::program {

namespace {

bool isC1Control(const std::string& text, std::size_t at) {
    return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
           static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
           static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

// `text` (valid UTF-8: the file's JSON was) with its control characters written as \xNN or
// \u00NN, so that what a file holds cannot drive the terminal (an escape sequence can move the
// cursor, rewrite what was printed or change the window's title).
std::string printable(const std::string& text) {
    std::string result;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        char escaped[8];
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            result += escaped;
        } else if (isC1Control(text, at)) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x",
                          static_cast<unsigned char>(text[at + 1]));
            result += escaped;
            ++at;
        } else {
            result += text[at];
        }
    }
    return result;
}

}  // namespace

int list(const ListOptions& options) {
    const auto servers = runningServersOfThisUser();
    if (options.json) {
        // ASCII only: every control character (and all else beyond ASCII) as a \u escape.
        std::cout << nlohmann::json(servers).dump(2, ' ', true) << std::endl;
        return 0;
    }
    if (servers.empty()) {
        std::cout << "No dashboard server is running." << std::endl;
        return 0;
    }
    std::cout << "Running dashboard servers:\n";
    for (const auto& server : servers) {
        std::cout << printable(server.url) << "  (pid " << server.pid << ", project "
                  << printable(server.project) << ")\n";
    }
    std::cout.flush();
    return 0;
}

}  // namespace orlix::program

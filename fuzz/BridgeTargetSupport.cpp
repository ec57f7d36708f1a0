/*
 * Runs one Bayeux server for the life of a fuzzing process and judges what it sends. startServer
 * overwrites the caller's token and page limit, starts the host before the server, and registers
 * their shutdown for exit.
 */
#include "BridgeTargetSupport.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "orlix/host/Runtime.hpp"

namespace orlix::fuzzing {

namespace {
// At namespace scope because the atexit handler cannot capture anything.
bridge::BayeuxServer* server = nullptr;
}  // namespace

std::uint16_t startServer(bridge::BayeuxServerOptions options) {
    orlix::host::start();
    options.token = kToken;
    options.maxPages = 1 << 20;
    server = new bridge::BayeuxServer(options);
    const auto port = server->start();
    // libFuzzer ends with exit(): leave no thread running by then.
    std::atexit([] {
        // Reverse of the start order: the server goes while the host still runs.
        delete server;
        orlix::host::stop();
    });
    return port;
}

void failCheck(const char* what, const std::string& detail) {
    std::fprintf(stderr, "==ERROR: %s: check failed: %s (%s)\n", program_invocation_short_name,
                 what, detail.c_str());
    __builtin_trap();
}

bool isBayeuxBatch(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return false;
    }
    // With exceptions off, malformed text yields a discarded value, which is not an array.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_array()) {
        return false;
    }
    for (const auto& message : parsed) {
        if (!message.is_object()) {
            return false;
        }
    }
    return true;
}

}  // namespace orlix::fuzzing

#pragma once

// What the targets that drive a real Bayeux server over 127.0.0.1 share: one server for the
// whole run, the failed-check report, and the shape every batch the server sends must have.

#include <cstdint>
#include <string>

#include "bridge/BayeuxServer.hpp"

namespace orlix::fuzzing {

inline constexpr const char* kToken = "fuzz-token";

// Starts the host and one server with `options` (kToken, and no bound on live pages: each input
// is a page whose session outlives its connection for maxInterval, so thousands may be alive at
// once, which no target is about); both are stopped at exit. Returns the server's port.
std::uint16_t startServer(bridge::BayeuxServerOptions options = {});

// Reports the check as an "==ERROR:" line naming the program, the one kind of line libFuzzer's
// fork mode passes on from a job's log, so that `detail` says what broke without the log; then
// traps, so that the input is kept.
[[noreturn]] void failCheck(const char* what, const std::string& detail);

// Fails with the first 120 bytes of `seen` as the detail.
inline void check(bool condition, const char* what, const std::string& seen = {}) {
    if (!condition) {
        failCheck(what, "\"" + seen.substr(0, 120) + "\"");
    }
}

// A JSON array of objects. A NUL byte is refused first: the JSON reader takes it for the end of
// the text and would accept what comes before.
bool isBayeuxBatch(const std::string& text);

}  // namespace orlix::fuzzing

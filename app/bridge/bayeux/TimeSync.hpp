#pragma once

// The Bayeux time-synchronisation extension, server side: a page that sends
// "ext": {"timesync": {"tc", "l", "o"}} with its handshake and connects gets
// "ext": {"timesync": {"tc", "ts", "p", "a"}} back, from which it estimates the host's clock
// (ts: when the host received the message, p: how long it held it, a: how far the page's
// last estimate was off). The page stamps its answers in the host's time with it, so the
// host can tell an answer given after a question from one given before, whatever the page's
// own clock says.
//
// Also the host's clock as the pages see it: the time a publication reached the server is
// carried in each message it sends (its "ext": {"published": ms}).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orlix::bridge {

// Milliseconds since the Unix epoch on the host's system clock.
std::int64_t hostTimeMs();

class TimeSync {
  public:
    // What a message's parsed ext asks, received at `receivedMs`; nullopt when it asks
    // nothing (no "timesync" object with a numeric "tc").
    static std::optional<TimeSync> read(const nlohmann::json& ext, std::int64_t receivedMs);

    // `"timesync":{…}` for the reply written at `answeredMs`, to go inside the reply's ext.
    std::string replyMember(std::int64_t answeredMs) const;

  private:
    TimeSync(std::int64_t clientSent, std::int64_t clientEstimate, std::int64_t received)
        : clientSent_(clientSent), clientEstimate_(clientEstimate), received_(received) {}

    std::int64_t clientSent_;      // tc
    std::int64_t clientEstimate_;  // tc + o + l: when the page thought the host would receive it
    std::int64_t received_;        // ts
};

}  // namespace orlix::bridge

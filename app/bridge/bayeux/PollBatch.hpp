#pragma once

// What the server needs to know of a long-polling request's body before its messages are
// handled: whose it is, whether it holds a /meta/connect, and how many messages it has. A
// body that is not JSON counts as one message (its answer is the error).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orlix::bridge {

struct PollBatch {
    static PollBatch read(std::string_view body);

    std::optional<std::string> clientId;  // of its first message that names one
    bool holdsConnect = false;
    std::size_t messages = 1;
};

}  // namespace orlix::bridge

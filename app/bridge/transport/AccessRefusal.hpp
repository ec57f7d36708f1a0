#pragma once

// A request the access policy refused, and what the server says about it: the page the client
// gets (status 403) and the line the log gets. Both name what was refused and the option of
// `orlix serve` that allows it, because the usual reader is a user who reached the server by a
// name or through a proxy the server does not know yet.
//
// A plain value; its texts never carry anything but the refused field's value, quoted with
// control characters escaped and bounded in length (the token travels in the request target
// and in frames, never in Host or Origin).

#include <string>
#include <string_view>

namespace orlix::bridge {

struct AccessRefusal {
    enum class Kind { Host, Origin };

    Kind kind = Kind::Host;
    // The refused field's value as the request carried it.
    std::string value;

    // "Host" or "Origin": the field, and the kind a summary of refusals counts.
    std::string_view field() const noexcept;
    // The option that allows such a value ("--allow-host NAME", "--allow-origin ORIGIN").
    std::string_view option() const noexcept;
    // The body of the 403 response to a navigation: a small HTML page in plain words.
    std::string page() const;
    // The body of the 403 response to any other request (a page's module, its long-polling
    // request): one line of plain text that the page can show as it is.
    std::string reason() const;
    // One log line naming the peer ("ADDRESS:PORT") that sent the request.
    std::string logLine(std::string_view peer) const;
};

// `text` for a log line or a page: printable ASCII kept, every other byte as \xNN, and at most
// `limit` bytes of `text` shown, with how many there were when it was longer.
std::string printableExcerpt(std::string_view text, std::size_t limit = 120);

}  // namespace orlix::bridge

#pragma once

// The dashboard sessions the program announced in this server start (each one the host
// opened, as the program learns of it): the latest is the one the printed link serves, which
// handshake replies name for pages that come without one; the others still tell a page whose
// address names an older one that its session is open, and tell the request tracker which
// sessions a handler may take. At most kKept are remembered, the oldest forgotten first (the
// latest always stays). Announced from any thread (the program's main thread), read on the
// server's io thread: the members lock.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace orlix::bridge {

class DashboardSessions {
  public:
    // More than a host opens in a day of work, few enough that a script opening sessions in a
    // loop holds little.
    static constexpr std::size_t kKept = 1024;

    void announce(std::string session);
    // The latest announced; empty before the first.
    std::string latest() const;
    bool isOpen(std::string_view session) const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::string> order_;  // oldest first; the back is the latest
    // Looked up by string_view on every request: a transparent hash, so no key is built.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>()(text);
        }
    };
    std::unordered_set<std::string, TextHash, std::equal_to<>> kept_;
};

}  // namespace orlix::bridge

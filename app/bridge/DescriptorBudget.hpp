#pragma once

// How many pages and connections not yet pages the server can hold with the descriptors the
// process may open. Every connection is one descriptor; past the soft RLIMIT_NOFILE accept
// fails, and the connection waits in the listen queue unanswered. Fitting the bounds to the
// limit keeps that from happening: past them, a page gets its 503 and a slow client is
// dropped, both with a descriptor in hand.
//
// Pure, but for the two probes of the process: safe on any thread.

#include <cstddef>
#include <optional>

namespace orlix::bridge {

struct DescriptorBudget {
    std::size_t pending = 0;  // connections not yet pages
    std::size_t pages = 0;

    // Descriptors kept back beyond those open at start: a static file being read, the log,
    // the host's files and scripts, a browser being started.
    static constexpr std::size_t kSpare = 64;

    // The bounds asked for (`pending`, `pages`), lowered as far as `limit` descriptors require
    // with `inUse` already open: at most half of what is left goes to pending connections,
    // the rest to pages; each at least 1.
    static DescriptorBudget fit(std::size_t limit, std::size_t inUse, std::size_t pending,
                                std::size_t pages);
};

// The process's soft descriptor limit; nullopt when there is none.
std::optional<std::size_t> softDescriptorLimit();
// Descriptors the process has open now.
std::size_t descriptorsInUse();

}  // namespace orlix::bridge

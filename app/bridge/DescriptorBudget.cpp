/*
 * Works out how many pending connections and pages fit under a descriptor limit. fit() is plain
 * arithmetic on its arguments, while the two probes ask the system for the limit and the current
 * count.
 */
#include "bridge/DescriptorBudget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace orlix::bridge {

DescriptorBudget DescriptorBudget::fit(std::size_t limit, std::size_t inUse, std::size_t pending,
                                       std::size_t pages) {
    // With limit 1024, inUse 20 and 1000 asked for both, reserved is 84 and available 940: pending
    // gets 470 and pages the other 470. Had pending asked for only 100, pages could take up to
    // 840.
    const std::size_t reserved = inUse + kSpare;
    const std::size_t available = limit > reserved ? limit - reserved : 0;
    DescriptorBudget budget;
    budget.pending = std::max<std::size_t>(1, std::min(pending, available / 2));
    budget.pages = std::max<std::size_t>(
        1, std::min(pages, available > budget.pending ? available - budget.pending : 0));
    return budget;
}

std::optional<std::size_t> softDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t descriptorsInUse() {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

}  // namespace orlix::bridge

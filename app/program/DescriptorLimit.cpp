/*
 * Reads both limits, picks a target and writes back only a higher soft limit; a failed call
 * becomes a warning.
 */
#include "DescriptorLimit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

namespace orlix::program {

namespace {

// An unlimited hard limit cannot be the soft one: the kernel caps descriptors at nr_open.
rlim_t kernelCap() {
    std::ifstream file("/proc/sys/fs/nr_open");
    unsigned long long cap = 0;
    // A missing or unreadable file gives RLIM_INFINITY, which the caller takes as no known cap.
    return file >> cap ? static_cast<rlim_t>(cap) : RLIM_INFINITY;
}

}  // namespace

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::cerr << "orlix: warning: cannot read the descriptor limit: " << std::strerror(errno)
                  << std::endl;
        return;
    }
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        wanted = kernelCap();
    }
    // Without a known cap there is no target, and a lower one would reduce the limit: 1024 stays
    // when the target is 1024 or less.
    if (wanted == RLIM_INFINITY || wanted <= limit.rlim_cur) {
        return;
    }
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::cerr << "orlix: warning: cannot raise the descriptor limit from " << before << " to "
                  << wanted << ": " << std::strerror(errno) << std::endl;
    }
}

}  // namespace orlix::program

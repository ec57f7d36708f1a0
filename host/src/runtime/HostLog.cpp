// Until the logging configuration lands, host errors go to standard error.
#include "HostLog.hpp"

#include <cstdio>

namespace orlix::host::detail {

void logHostError(std::string_view domain, std::string_view text) noexcept {
    std::fprintf(stderr, "orlix host [%.*s]: %.*s\n", static_cast<int>(domain.size()),
                 domain.data(), static_cast<int>(text.size()), text.data());
}

}  // namespace orlix::host::detail

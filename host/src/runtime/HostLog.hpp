#pragma once

#include <string_view>

namespace orlix::host::detail {

// Reports an error inside the host itself (a bus handler that threw, a refused task) to the
// host's log. Safe on any thread; never throws.
void logHostError(std::string_view domain, std::string_view text) noexcept;

}  // namespace orlix::host::detail

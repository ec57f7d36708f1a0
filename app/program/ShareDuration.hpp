#pragma once

#include <chrono>
#include <string>
#include <string_view>

// How long a view grant lasts, as `orlix share create --expires` takes it: whole numbers each
// followed by its unit, s, m, h, d or w ("30m", "2h", "7d", "1h30m"), at most a year in all.
namespace orlix::program {

// Throws std::invalid_argument saying what is wrong with `text`.
std::chrono::seconds parseShareDuration(std::string_view text);

}  // namespace orlix::program

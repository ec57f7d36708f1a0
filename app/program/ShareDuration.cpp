#include "ShareDuration.hpp"

#include <cctype>
#include <stdexcept>

namespace orlix::program {

namespace {

constexpr std::chrono::seconds kLongest = std::chrono::days(366);

std::chrono::seconds unitOf(char unit, std::string_view text) {
    switch (unit) {
        case 's':
            return std::chrono::seconds(1);
        case 'm':
            return std::chrono::minutes(1);
        case 'h':
            return std::chrono::hours(1);
        case 'd':
            return std::chrono::days(1);
        case 'w':
            return std::chrono::weeks(1);
        default:
            throw std::invalid_argument("the duration '" + std::string(text) + "' has the unit '" +
                                        std::string(1, unit) +
                                        "'; use s, m, h, d or w (30m, 2h, 7d)");
    }
}

}  // namespace

std::chrono::seconds parseShareDuration(std::string_view text) {
    const auto fail = [&](const std::string& why) {
        return std::invalid_argument("the duration '" + std::string(text) + "' " + why +
                                     " (write it as 30m, 2h, 7d or 1h30m)");
    };
    if (text.empty()) {
        throw fail("is empty");
    }
    std::chrono::seconds total{0};
    std::size_t at = 0;
    while (at < text.size()) {
        std::int64_t number = 0;
        const std::size_t start = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            // Past a year every figure is refused anyway; stop before the number overflows.
            if (number > kLongest.count()) {
                throw fail("is longer than a year");
            }
            number = number * 10 + (text[at] - '0');
            ++at;
        }
        if (at == start) {
            throw fail("needs a whole number before each unit");
        }
        if (at == text.size()) {
            throw fail("needs a unit after " + std::string(text.substr(start)));
        }
        const auto unit = unitOf(text[at], text);
        ++at;
        if (number > kLongest / unit) {
            throw fail("is longer than a year");
        }
        total += number * unit;
        if (total > kLongest) {
            throw fail("is longer than a year");
        }
    }
    if (total.count() == 0) {
        throw fail("is zero: the link would never work");
    }
    return total;
}

}  // namespace orlix::program

#pragma once

#include <optional>
#include <string>

#include "alm/JsonType.hpp"

// How the host judges a result against the project configuration's thresholds, in one pure
// piece so that the page's colouring can follow the same rule (docs/layouts.md, "Thresholds").
//
// The configuration names a threshold per metric, `"thresholds": {"complexity": 20}`, and,
// where a metric is bad below its threshold rather than above it, the side past which it is
// bad, `"thresholdSides": {"coverage": "below"}` ("above" when not named). A value is past its
// threshold when it lies strictly on that side; a value equal to the threshold is not past.
// Only JSON numbers are values: a missing metric, null, a text or a boolean is no value.
namespace metric::detail {

enum class ThresholdSide { Above, Below };

struct Threshold {
    double value = 0;
    ThresholdSide side = ThresholdSide::Above;
};

// Which way a value crossed its threshold: past it, or back within it.
enum class Crossing { Past, Back };

const char* sideName(ThresholdSide side);
const char* crossingName(Crossing crossing);

// The metric's threshold in `configuration`; none when it names no number for the metric or
// a side that is neither "above" nor "below".
std::optional<Threshold> thresholdOf(const alm::JsonType& configuration, const std::string& metric);

// Every metric's threshold that thresholdOf() accepts, as {metric: {"value", "side"}}.
alm::JsonType thresholdsOf(const alm::JsonType& configuration);

// The value as a number; none for anything that is not a JSON number.
std::optional<double> numberOf(const alm::JsonType& value);

bool isPast(double value, const Threshold& threshold);

// Whether a metric crossed its threshold when its value went from `before` (the last value it
// had, none when it never had one) to `after`. No value after is no crossing (nothing is
// known); a first value is a crossing when it is past; otherwise a crossing is a change of
// side: past, or back within.
std::optional<Crossing> crossingOf(std::optional<double> before, std::optional<double> after,
                                   const Threshold& threshold);

}  // namespace metric::detail

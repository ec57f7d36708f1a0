#include "Thresholds.hpp"

namespace metric::detail {

using alm::JsonType;

namespace {

std::optional<ThresholdSide> sideOf(const JsonType& configuration, const std::string& metric) {
    const auto sides = configuration.find("thresholdSides");
    if (sides == configuration.end() || !sides->is_object() || !sides->contains(metric)) {
        return ThresholdSide::Above;
    }
    const JsonType& side = sides->at(metric);
    if (side == "above") {
        return ThresholdSide::Above;
    }
    if (side == "below") {
        return ThresholdSide::Below;
    }
    return std::nullopt;
}

}  // namespace

const char* sideName(ThresholdSide side) {
    return side == ThresholdSide::Above ? "above" : "below";
}

const char* crossingName(Crossing crossing) {
    return crossing == Crossing::Past ? "past" : "back";
}

std::optional<double> numberOf(const JsonType& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    return value.get<double>();
}

std::optional<Threshold> thresholdOf(const JsonType& configuration, const std::string& metric) {
    if (!configuration.is_object()) {
        return std::nullopt;
    }
    const auto thresholds = configuration.find("thresholds");
    if (thresholds == configuration.end() || !thresholds->is_object() ||
        !thresholds->contains(metric)) {
        return std::nullopt;
    }
    const auto value = numberOf(thresholds->at(metric));
    const auto side = sideOf(configuration, metric);
    if (!value || !side) {
        return std::nullopt;
    }
    return Threshold{*value, *side};
}

JsonType thresholdsOf(const JsonType& configuration) {
    JsonType all = JsonType::object();
    const auto thresholds =
        configuration.is_object() ? configuration.find("thresholds") : configuration.end();
    if (thresholds == configuration.end() || !thresholds->is_object()) {
        return all;
    }
    for (const auto& [metric, ignored] : thresholds->items()) {
        if (const auto threshold = thresholdOf(configuration, metric)) {
            all[metric] = {{"value", thresholds->at(metric)}, {"side", sideName(threshold->side)}};
        }
    }
    return all;
}

bool isPast(double value, const Threshold& threshold) {
    return threshold.side == ThresholdSide::Above ? value > threshold.value
                                                  : value < threshold.value;
}

std::optional<Crossing> crossingOf(std::optional<double> before, std::optional<double> after,
                                   const Threshold& threshold) {
    if (!after) {
        return std::nullopt;
    }
    const bool pastAfter = isPast(*after, threshold);
    const bool pastBefore = before && isPast(*before, threshold);
    if (pastAfter == pastBefore) {
        return std::nullopt;
    }
    return pastAfter ? Crossing::Past : Crossing::Back;
}

}  // namespace metric::detail

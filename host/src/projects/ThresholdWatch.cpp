#include "ThresholdWatch.hpp"

#include "Thresholds.hpp"

namespace metric::detail {

using alm::JsonType;

std::optional<JsonType> ThresholdWatch::observe(const JsonType& configuration,
                                                const std::string& artifactId,
                                                const std::string& metric, const JsonType& before,
                                                const JsonType& after) {
    const auto key = std::make_pair(artifactId, metric);
    const auto last = lastNumbers_.find(key);
    const std::optional<double> previous =
        last != lastNumbers_.end() ? std::optional<double>(last->second) : numberOf(before);
    const std::optional<double> now = numberOf(after);
    if (now) {
        lastNumbers_.insert_or_assign(key, *now);
    } else if (previous) {
        lastNumbers_.insert_or_assign(key, *previous);
    }
    const auto threshold = thresholdOf(configuration, metric);
    if (!threshold) {
        return std::nullopt;
    }
    const auto crossing = crossingOf(previous, now, *threshold);
    if (!crossing) {
        return std::nullopt;
    }
    return JsonType{{"artifactId", artifactId},
                    {"metric", metric},
                    {"value", after},
                    {"threshold", configuration.at("thresholds").at(metric)},
                    {"side", sideName(threshold->side)},
                    {"direction", crossingName(*crossing)}};
}

}  // namespace metric::detail

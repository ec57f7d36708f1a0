#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "alm/JsonType.hpp"

// Which results crossed their thresholds (Thresholds.hpp) as they change, so that a crossing
// is told once, when it happens, and not at every update on the same side.
//
// It remembers each metric's last value that was a number: a metric whose value goes missing
// (null, a text) and comes back is judged against the number it had before. A metric it has
// not seen change is judged from the value the results held (the project's file, say).
//
// Thread safety: none of its own; the project data's lock guards it (ProjectData.hpp).
namespace metric::detail {

class ThresholdWatch {
  public:
    // The "thresholdCrossed" payload {"artifactId", "metric", "value", "threshold", "side",
    // "direction"} when the metric's change from `before` (what the results held, null for
    // nothing) to `after` crossed its threshold in `configuration`; else none.
    std::optional<alm::JsonType> observe(const alm::JsonType& configuration,
                                         const std::string& artifactId, const std::string& metric,
                                         const alm::JsonType& before, const alm::JsonType& after);

  private:
    std::map<std::pair<std::string, std::string>, double> lastNumbers_;  // by artifact, metric
};

}  // namespace metric::detail

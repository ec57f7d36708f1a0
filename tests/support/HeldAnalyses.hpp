#pragma once

#include "metric/ExecutionService.hpp"

namespace orlix::testing {

// Keeps the stand-in analyses waiting at their start for the guard's life, so that a test can
// have them running without a clock; released also when the test fails half-way.
class HeldAnalyses {
  public:
    HeldAnalyses() { metric::ExecutionService::holdRuns(true); }
    ~HeldAnalyses() { metric::ExecutionService::holdRuns(false); }
    HeldAnalyses(const HeldAnalyses&) = delete;
    HeldAnalyses& operator=(const HeldAnalyses&) = delete;
};

}  // namespace orlix::testing

#pragma once

namespace orlix::program {

// Raises the process's soft limit on open descriptors to its hard limit (capped at what the
// kernel allows one process), once, at the start of serve; the server then fits its bounds to
// the result. A failure is written to standard error and serving goes on with the old limit.
void raiseDescriptorLimit();

}  // namespace orlix::program

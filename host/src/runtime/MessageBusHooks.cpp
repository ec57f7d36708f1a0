// Placeholder hooks until the message bus lands; its source file replaces this one.
#include "Subsystems.hpp"

namespace orlix::host::detail {
void startMessageBus() {}
void stopMessageBus() {}
}  // namespace orlix::host::detail

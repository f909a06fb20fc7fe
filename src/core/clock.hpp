#pragma once

// The monotonic clock elapsed times are measured on. `main` makes the one
// of the running process; components are handed it, so none reads a clock
// itself and tests can give a clock of their own.

#include <chrono>
#include <functional>

namespace tavelark::core {

/// The time on a monotonic clock since a fixed but unstated moment: only
/// the difference between two readings means anything. Never goes back.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;

} // namespace tavelark::core

#pragma once

// The monotonic clock elapsed times are measured on, and the pause taken on
// it. `main` makes the ones of the running process; components are handed
// them, so none reads a clock or sleeps itself, and tests can give their
// own (a pause that only moves the test's clock forward).

#include <chrono>
#include <functional>

namespace tavelark::core {

/// The time on a monotonic clock since a fixed but unstated moment: only
/// the difference between two readings means anything. Never goes back.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;

/// Returns once at least the given time has passed on the monotonic clock
/// it is paired with.
using Sleep = std::function<void(std::chrono::nanoseconds)>;

} // namespace tavelark::core

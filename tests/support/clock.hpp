#pragma once

// The monotonic clock tests hand to what they run: the machine's steady
// clock, as the program's entry makes it.

#include "core/clock.hpp"

#include <chrono>

namespace tavelark::test {

/// The steady clock as a `core::MonotonicClock`.
inline core::MonotonicClock steady_clock() {
    return [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    };
}

} // namespace tavelark::test

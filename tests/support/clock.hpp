#pragma once

// The monotonic clock and the pause tests hand to what they run: the
// machine's steady clock and the thread's sleep, as the program's entry
// makes them.

#include "core/clock.hpp"

#include <chrono>
#include <thread>

namespace tavelark::test {

/// The steady clock as a `core::MonotonicClock`.
inline core::MonotonicClock steady_clock() {
    return [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    };
}

/// The thread's sleep as a `core::Sleep`, paired with `steady_clock()`.
inline core::Sleep thread_sleep() {
    return [](std::chrono::nanoseconds how_long) { std::this_thread::sleep_for(how_long); };
}

} // namespace tavelark::test

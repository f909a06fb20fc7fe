#pragma once

// How long the run and its commands on the hub lock may take, in one place:
// the run's wait for a lock command, the command's own deadline on the hub,
// and the waits of the hub's script inside it. The program keeps the
// values below; the test programs set shorter ones, so that a test that
// waits for a bound waits seconds, not half a minute.

#include <chrono>

namespace tavelark::core {

struct LockBounds {
    /// How long an interrupt waits for a command on the hub lock to answer,
    /// and how long a release waits for its own, before it is left to end
    /// on its own, never killed (core/interrupt.hpp). A lock command past
    /// its `deadline` makes nothing more: the rest is ssh's 10-second
    /// connection limit and room for a slow hub.
    std::chrono::milliseconds run_wait{30'000};
    /// How long a lock command may act, counted by the hub's clock from the
    /// start of its shell there: past it, it makes nothing more and undoes
    /// what it made. Shorter than `run_wait` by more than ssh's 10-second
    /// connection limit, which may pass before that shell starts; longer
    /// than the script's waits below together (a release may meet all
    /// three).
    std::chrono::seconds deadline{15};
    /// How long a release waits for a `lock/.breaking` of its own run (a
    /// command of the run still at work on the hub).
    std::chrono::seconds own_wait{3};
    /// How long a release after a take waits for an empty `lock/` to be
    /// filled before it removes it.
    std::chrono::seconds empty_wait{2};
    /// How long a release, renewal or break waits for another command's
    /// `lock/.breaking` to go.
    std::chrono::seconds turn_wait{5};
};

/// The bounds in force: the values above unless `set_lock_bounds` changed
/// them.
[[nodiscard]] const LockBounds& lock_bounds() noexcept;

/// Puts `bounds` in force, before any lock command starts (the test
/// programs, in `main`).
void set_lock_bounds(const LockBounds& bounds) noexcept;

} // namespace tavelark::core

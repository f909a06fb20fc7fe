/*
 * Keeps one process-wide set of lock time limits, built with its defaults on first use.
 */
#include "core/lock_bounds.hpp"

namespace tavelark::core {

namespace {

LockBounds& in_force() {
    static LockBounds bounds;
    return bounds;
}

} // namespace

const LockBounds& lock_bounds() noexcept {
    return in_force();
}

void set_lock_bounds(const LockBounds& bounds) noexcept {
    in_force() = bounds;
}

} // namespace tavelark::core

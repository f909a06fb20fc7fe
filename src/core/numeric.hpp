#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace tavelark::core {

/// Converts a float to an integer type without undefined behaviour:
/// NaN becomes 0 and values outside the target range are clamped to it.
/// The fractional part is truncated toward zero, like a cast.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To saturating_cast(From value) noexcept {
    if (value != value) { // NaN
        return To{0};
    }
    constexpr auto lo = std::numeric_limits<To>::min();
    constexpr auto hi = std::numeric_limits<To>::max();
    // Compare in long double so that the bounds of 64-bit types are exact
    // enough: hi converts to 2^63 (or 2^64), which is already out of range.
    const long double v = static_cast<long double>(value);
    if (v <= static_cast<long double>(lo)) {
        return lo;
    }
    if (v >= static_cast<long double>(hi)) {
        return hi;
    }
    return static_cast<To>(value);
}

/// Rounds half away from zero, then converts with `saturating_cast`.
template <std::integral To, std::floating_point From>
[[nodiscard]] To saturating_round(From value) noexcept {
    return saturating_cast<To>(std::round(value));
}

} // namespace tavelark::core

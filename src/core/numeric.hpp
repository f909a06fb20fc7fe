#pragma once

// Arithmetic without undefined behaviour: the saturating conversions that every
// float-to-integer and narrowing integer conversion goes through, and the mean
// and spread the reports share, summed in a fixed order so that results repeat
// exactly.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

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

/// Converts an integer to another integer type without wrapping: values
/// outside the target range are clamped to it (a count past 2^32 - 1 becomes
/// 4294967295 in 32 bits, a negative value 0 in an unsigned type).
template <std::integral To, std::integral From>
[[nodiscard]] constexpr To saturating_cast(From value) noexcept {
    // The comparisons below take integers proper, not truth values or
    // characters.
    static_assert(!std::is_same_v<To, bool> && !std::is_same_v<From, bool>,
                  "saturating_cast does not take bool");
    constexpr auto lo = std::numeric_limits<To>::min();
    constexpr auto hi = std::numeric_limits<To>::max();
    if (std::cmp_less(value, lo)) {
        return lo;
    }
    if (std::cmp_greater(value, hi)) {
        return hi;
    }
    return static_cast<To>(value);
}

/// Rounds half away from zero, then converts with `saturating_cast`.
template <std::integral To, std::floating_point From>
[[nodiscard]] To saturating_round(From value) noexcept {
    return saturating_cast<To>(std::round(value));
}

/// The mean of `values`, summed in their order; 0 for none. A NaN among
/// them makes it NaN.
[[nodiscard]] double mean_of(std::span<const double> values) noexcept;

/// The population standard deviation of `values` (squared distances from
/// `mean_of`, summed in their order, over the count); 0 for none, and 0 for
/// one finite value. A NaN or an infinity among them makes it NaN.
[[nodiscard]] double population_sd(std::span<const double> values) noexcept;

} // namespace tavelark::core

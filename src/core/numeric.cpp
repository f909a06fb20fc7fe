/*
 * Checks two edge cases of the saturating conversion at compile time and defines the mean and the
 * standard deviation that builds on it.
 */
#include "core/numeric.hpp"

namespace tavelark::core {

static_assert(saturating_cast<std::int32_t>(1e300) == std::numeric_limits<std::int32_t>::max());
static_assert(saturating_cast<std::uint8_t>(-3.0) == 0);

double mean_of(std::span<const double> values) noexcept {
    if (values.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (const double v : values) {
        sum += v;
    }
    return sum / static_cast<double>(values.size());
}

double population_sd(std::span<const double> values) noexcept {
    if (values.empty()) {
        return 0.0;
    }
    // A first pass finds the mean, a second the squared distances: 2 and 4 give mean 3, squares 1
    // + 1 and a result of 1.
    const double mean = mean_of(values);
    double squares = 0.0;
    for (const double v : values) {
        squares += (v - mean) * (v - mean);
    }
    return std::sqrt(squares / static_cast<double>(values.size()));
}

} // namespace tavelark::core

/*
 * Pins the edges of the number helpers: casts and rounding that stop at the target type's limits
 * instead of wrapping, and a mean and deviation whose results are compared exactly. The casts are
 * tried from floating point and from integers separately, since NaN, infinity and fractions arise
 * only in the former. The statistics run from a table that gives both results for one list of
 * values.
 */
#include "core/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavelark::core {
namespace {

// Fractions are cut toward zero, not rounded: -2.9 gives -2, and -0.5 gives 0 even for an unsigned
// target.
TEST(SaturatingCast, MapsNanToZeroAndClampsToTheRange) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(saturating_cast<std::int64_t>(nan), 0);
    EXPECT_EQ(saturating_cast<std::int64_t>(inf), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::int64_t>(-inf), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturating_cast<std::uint64_t>(1e300), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint32_t>(-0.5), 0u);
    EXPECT_EQ(saturating_cast<std::int16_t>(-2.9f), -2);
    // This double is 2^63, one more than the largest int64. A double cannot hold 2^63 - 1, so a
    // range check that compares against the converted maximum must treat equality as too large.
    EXPECT_EQ(saturating_cast<std::int64_t>(9.2233720368547758e18),
              std::numeric_limits<std::int64_t>::max());
}

TEST(SaturatingCast, ClampsIntegersToTheNarrowerRange) {
    // Held in 64 bits so that adding 1 below gives 4294967296 rather than wrapping before the cast
    // sees it.
    constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(saturating_cast<std::uint32_t>(std::uint64_t{0}), 0u);
    EXPECT_EQ(saturating_cast<std::uint32_t>(u32_max), u32_max);
    // One past the top would wrap to 0 in a plain cast.
    EXPECT_EQ(saturating_cast<std::uint32_t>(u32_max + 1), u32_max);
    EXPECT_EQ(saturating_cast<std::uint32_t>(std::numeric_limits<std::size_t>::max()), u32_max);
    EXPECT_EQ(saturating_cast<std::int32_t>(std::size_t{1} << 31),
              std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturating_cast<std::int32_t>(std::size_t{12}), 12);
    EXPECT_EQ(saturating_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint8_t>(std::size_t{256}), 255);
    EXPECT_EQ(saturating_cast<std::uint8_t>(std::size_t{255}), 255);
    // A negative source clamps to 0 for an unsigned target, where a plain cast would give 65535.
    EXPECT_EQ(saturating_cast<std::uint16_t>(-1), 0);
    EXPECT_EQ(saturating_cast<std::int8_t>(std::int64_t{-200}), -128);
}

// Halves move away from zero on both sides, where rounding to even would give 2 and -2. The result
// is clamped as well: 300 becomes 255.
TEST(SaturatingRound, RoundsHalfAwayFromZero) {
    EXPECT_EQ(saturating_round<int>(2.5), 3);
    EXPECT_EQ(saturating_round<int>(-2.5), -3);
    EXPECT_EQ(saturating_round<std::uint8_t>(300.0), 255);
}

TEST(MeanAndDeviation, SumInOrderOverTheCount) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> values;
        double mean;
        double sd;
    };
    // The deviation divides by the count, not the count less one: 1 to 4 have squared distances
    // 2.25 + 0.25 + 0.25 + 2.25 = 5, and 5 / 4 = 1.25. An empty list gives 0 for both rather than
    // 0 / 0. For one infinity the mean is infinite, but its distance from itself is NaN.
    const std::vector<Case> cases = {
        {"none", {}, 0.0, 0.0},
        {"one value", {3.5}, 3.5, 0.0},
        {"several", {1.0, 2.0, 3.0, 4.0}, 2.5, std::sqrt(1.25)},
        // 1e16 + 1 rounds back to 1e16: summed in any other order the mean
        // would be 1/3, not 0.
        {"summed in order", {1e16, 1.0, -1e16}, 0.0, std::sqrt(2e32 / 3.0)},
        {"a NaN", {1.0, nan}, nan, nan},
        {"one infinity", {-inf}, -inf, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double mean = mean_of(c.values);
        const double sd = population_sd(c.values);
        // NaN is unequal to itself, so an equality check could not pass here.
        if (std::isnan(c.mean)) {
            EXPECT_TRUE(std::isnan(mean)) << mean;
        } else {
            EXPECT_EQ(mean, c.mean);
        }
        if (std::isnan(c.sd)) {
            EXPECT_TRUE(std::isnan(sd)) << sd;
        } else {
            EXPECT_EQ(sd, c.sd);
        }
    }
}

} // namespace
} // namespace tavelark::core

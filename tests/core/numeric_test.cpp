#include "core/numeric.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavelark::core {
namespace {

TEST(SaturatingCast, MapsNanToZeroAndClampsToTheRange) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(saturating_cast<std::int64_t>(nan), 0);
    EXPECT_EQ(saturating_cast<std::int64_t>(inf), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::int64_t>(-inf), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturating_cast<std::uint64_t>(1e300), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint32_t>(-0.5), 0u);
    EXPECT_EQ(saturating_cast<std::int16_t>(-2.9f), -2);
    EXPECT_EQ(saturating_cast<std::int64_t>(9.2233720368547758e18),
              std::numeric_limits<std::int64_t>::max());
}

TEST(SaturatingRound, RoundsHalfAwayFromZero) {
    EXPECT_EQ(saturating_round<int>(2.5), 3);
    EXPECT_EQ(saturating_round<int>(-2.5), -3);
    EXPECT_EQ(saturating_round<std::uint8_t>(300.0), 255);
}

} // namespace
} // namespace tavelark::core

#include "audio/mark.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace tavelark::test {
namespace {

using audio::clicks_over;

/// Indices whose value differs from the input.
std::vector<std::size_t> changed(const std::vector<float>& before,
                                 const std::vector<float>& after) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] != after[i]) {
            out.push_back(i);
        }
    }
    return out;
}

TEST(ClicksOver, ChangesOnlyTheClickSpans) {
    const std::vector<float> music(2000, 0.5f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        std::vector<double> times;
        std::size_t first;
        std::size_t count;
    };
    // 12 ms at 44100 Hz is 529 samples.
    const std::vector<Case> cases{
        {"at zero", {0.0}, 0, 529},
        {"ten before the end", {1990.0 / 44100.0}, 1990, 10},
        {"past the end", {1.0}, 0, 0},
        {"negative, NaN, infinite", {-1.0, nan, inf, -inf}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto y = clicks_over(music, 44100, c.times);
        ASSERT_EQ(y.size(), music.size());
        const auto idx = changed(music, y);
        ASSERT_EQ(idx.size(), c.count);
        if (c.count > 0) {
            EXPECT_EQ(idx.front(), c.first);
            EXPECT_EQ(idx.back(), c.first + c.count - 1);
        }
    }
}

TEST(ClicksOver, MixesTheClickOverTheLoweredMusic) {
    const std::vector<float> music(1000, 0.5f);
    const auto y = clicks_over(music, 44100, std::vector<double>{0.001});
    const std::size_t start = 44; // floor(0.001 × 44100)
    for (std::size_t i : {0ul, 10ul, 300ul}) {
        const double fade = 1.0 - static_cast<double>(i) / 529.0;
        const auto click = static_cast<float>(
            std::sin(static_cast<double>(i) / 44100.0 * 2 * std::numbers::pi * 1600) * fade * fade);
        EXPECT_EQ(y[start + i], 0.7f * click + 0.35f * 0.5f) << "at " << i;
    }
    // Two overlapping clicks: the later one lowers the earlier one too.
    const auto twice = clicks_over(music, 44100, std::vector<double>{0.0, 0.0});
    const auto once = clicks_over(music, 44100, std::vector<double>{0.0});
    EXPECT_EQ(twice[0], 0.35f * once[0]);
}

TEST(ClicksOver, ZeroRateOrNoTimesCopies) {
    const std::vector<float> music{0.1f, 0.2f, 0.3f};
    EXPECT_EQ(clicks_over(music, 0, std::vector<double>{0.0}), music);
    EXPECT_EQ(clicks_over(music, 44100, {}), music);
}

} // namespace
} // namespace tavelark::test

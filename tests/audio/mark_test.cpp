/*
 * Checks the functions that mix short clicks into music and the one that picks the stretch of a
 * song to work on. The expected samples are worked out here in the same float arithmetic, so they
 * can be compared exactly. clicks_over is tested first on whole buffers, then the bounds
 * check_window returns, and last clicks_in_window, whose result must equal clicks_over applied to
 * a slice cut by hand. That last test therefore relies on clicks_over being right.
 */
#include "audio/mark.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

using audio::check_window;
using audio::clicks_in_window;
using audio::clicks_over;
using audio::Window;

/// Indices whose value differs from the input.
std::vector<std::size_t> changed(const std::vector<float>& before,
                                 const std::vector<float>& after) {
    // Only the length of before bounds the loop, so after must be at least as long; the caller
    // asserts equal sizes first.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] != after[i]) {
            out.push_back(i);
        }
    }
    return out;
}

TEST(ClicksOver, ChangesOnlyTheClickSpans) {
    // The music is constant and nonzero, so lowering it shows even where the click's own sine is
    // zero: the first sample of a click goes from 0.5 to 0.175.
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
        // With a count of 0 there is nothing to look at: front() on an empty vector is undefined,
        // and first + count - 1 would wrap around.
        if (c.count > 0) {
            // The right count with the right first and last index means one unbroken span, samples
            // 0 to 528 for the click at zero.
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
        // The fade falls in a straight line from 1 and is squared below: at i = 300 it is about
        // 0.433, so the sine is scaled by about 0.187.
        const double fade = 1.0 - static_cast<double>(i) / 529.0;
        // The sine is computed in double and narrowed once, before the mix in float. Rounding in
        // another order could break the exact comparison.
        const auto click = static_cast<float>(
            std::sin(static_cast<double>(i) / 44100.0 * 2 * std::numbers::pi * 1600) * fade * fade);
        EXPECT_EQ(y[start + i], 0.7f * click + 0.35f * 0.5f) << "at " << i;
    }
    // Two overlapping clicks: the later one lowers the earlier one too.
    const auto twice = clicks_over(music, 44100, std::vector<double>{0.0, 0.0});
    const auto once = clicks_over(music, 44100, std::vector<double>{0.0});
    // The sine is zero at a click's first sample, so only the lowering shows: once[0] is 0.35 ×
    // 0.5 = 0.175, and twice[0] is 0.35 of that.
    EXPECT_EQ(twice[0], 0.35f * once[0]);
}

TEST(ClicksOver, ZeroRateOrNoTimesCopies) {
    const std::vector<float> music{0.1f, 0.2f, 0.3f};
    EXPECT_EQ(clicks_over(music, 0, std::vector<double>{0.0}), music);
    EXPECT_EQ(clicks_over(music, 44100, {}), music);
}

TEST(CheckWindow, OpensAtTheStartGivenOrThePreviewAndEndsWithinTheSong) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        std::optional<double> from_s;
        std::optional<double> length_s;
        std::optional<double> preview_s;
        Window want;
    };
    // The song lasts 10 s.
    const std::vector<Case> cases{
        {"the whole song", {}, {}, {}, {0.0, 10.0}},
        {"the preview needs a length", {}, {}, 3.0, {0.0, 10.0}},
        {"the preview with a length", {}, 2.0, 3.0, {3.0, 5.0}},
        {"a start given wins over the preview", 1.0, 2.0, 3.0, {1.0, 3.0}},
        {"a start given runs to the end", 4.0, {}, 3.0, {4.0, 10.0}},
        {"a length past the end stops there", 8.0, 5.0, {}, {8.0, 10.0}},
        {"a negative start opens at 0", -2.0, 1.0, {}, {0.0, 1.0}},
        {"a negative preview opens at 0", {}, 1.0, -3.0, {0.0, 1.0}},
        {"a start that is not a number opens at 0", nan, 1.0, {}, {0.0, 1.0}},
        {"a length that is not a number runs to the end", 2.0, nan, {}, {2.0, 10.0}},
        {"an infinite length runs to the end", 2.0, inf, {}, {2.0, 10.0}},
        {"a start past the end", 12.0, 1.0, {}, {12.0, 10.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_window(c.from_s, c.length_s, c.preview_s, 10.0), c.want);
    }
    // Minus zero opens at plus zero, so that it never shows as "-0.0".
    EXPECT_FALSE(std::signbit(check_window(-0.0, 1.0, {}, 10.0).start_s));
}

TEST(CheckWindow, IsEmptyUnlessItsEndIsPastItsStart) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The extra parentheses keep the macro from splitting the braces at their comma into two
    // arguments.
    EXPECT_FALSE((Window{0.0, 0.5}.is_empty()));
    EXPECT_TRUE((Window{0.0, 0.0}.is_empty()));
    EXPECT_TRUE((Window{12.0, 10.0}.is_empty()));
    // Comparisons with NaN are false, so emptiness has to be the negation of "end is past start";
    // a plain end <= start would call this window open.
    EXPECT_TRUE((Window{0.0, nan}.is_empty()));
}

TEST(ClicksInWindow, ClicksTheTimesInsideTheWindowFromItsFirstSample) {
    // 1 s at 1000 Hz, clicks of 12 samples; the window 0.25-0.75 s.
    const std::vector<float> music(1000, 0.5f);
    const Window window{0.25, 0.75};
    struct Case {
        std::string name;
        std::vector<double> times;
        std::vector<double> want; ///< the click times within the window
    };
    // Times become offsets from the window's start, as in 0.625 - 0.25 = 0.375. These fractions
    // are exact in binary, so the shift adds no rounding error.
    const std::vector<Case> cases{
        {"the start is in, the end is not", {0.25, 0.75}, {0.0}},
        {"before and after", {0.1, 0.9}, {}},
        {"inside, in any order", {0.625, 0.375}, {0.375, 0.125}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At 1000 Hz the window covers samples 250 up to but not including 750, which makes 500.
        const std::vector<float> window_music(music.begin() + 250, music.begin() + 750);
        EXPECT_EQ(clicks_in_window(music, 1000, window, c.times),
                  clicks_over(window_music, 1000, c.want));
    }
    // The window's edges are cut to whole samples and kept within the song.
    EXPECT_EQ(clicks_in_window(music, 1000, {0.2505, 0.7509}, {}).size(), 500u);
    EXPECT_EQ(clicks_in_window(music, 1000, {0.5, 3.0}, {}).size(), 500u);
    EXPECT_TRUE(clicks_in_window(music, 1000, {2.0, 3.0}, {}).empty());
}

} // namespace
} // namespace tavelark::test

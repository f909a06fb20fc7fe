#include "chart/fit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tavelark::chart::fit {
namespace {

BeatGrid grid_of(std::vector<double> beats) {
    return BeatGrid{std::move(beats), {}};
}

TEST(BeatGridSnap, GivesThePointOrNothingWhereQuantizeKeepsTheTime) {
    struct Case {
        const char* name;
        std::vector<double> beats;
        double t;
        double tolerance;
        std::optional<double> want;
    };
    const std::vector<Case> cases = {
        {"an eighth of a beat", {0.0, 1.0}, 0.37, 0.055, 0.375},
        {"no level close enough", {0.0, 1.0}, 0.3, 0.01, std::nullopt},
        {"exactly on a beat", {0.0, 1.0}, 1.0, 0.01, 1.0},
        {"a single beat cannot snap", {1.0}, 1.0, 0.055, std::nullopt},
        {"beats that do not rise cannot snap", {0.0, 1.0, 1.0}, 0.5, 0.055, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BeatGrid grid = grid_of(c.beats);
        EXPECT_EQ(grid.snap(c.t, c.tolerance), c.want);
        // quantize hands back the time itself where snap finds nothing.
        if (grid.quantize(c.t, c.tolerance)) {
            EXPECT_EQ(grid.quantize(c.t, c.tolerance), c.want.value_or(c.t));
        }
    }
}

TEST(Measure, ShareOnTheGrid) {
    const BeatGrid half_second = grid_of({0.0, 0.5, 1.0, 1.5, 2.0});
    struct Case {
        const char* name;
        const BeatGrid* grid;
        std::vector<ChartNote> notes;
        std::optional<double> want;
    };
    const BeatGrid slow = grid_of({0.0, 2.0});
    const std::vector<Case> cases = {
        {"30 ms after a beat is off the grid", &half_second, {{0.53, 0}}, 0.0},
        {"an eighth subdivision is on it", &half_second, {{0.5625, 0}, {1.0, 1}}, 1.0},
        {"half on, half off", &half_second, {{1.0, 0}, {1.2, 0}}, 0.5},
        // Every level of a two-second beat is more than 55 ms away from 0.1:
        // the grid keeps the time as it is, which is no grid point.
        {"nothing near on a slow grid", &slow, {{0.1, 0}}, 0.0},
        {"without a grid there is no share", nullptr, {{1.0, 0}}, std::nullopt},
        {"a grid that cannot snap", &slow, {}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(measure(c.notes, c.grid, {}, 0.0, 10.0).on_grid, c.want);
    }
    const BeatGrid flat = grid_of({1.0, 1.0});
    EXPECT_EQ(measure(std::vector<ChartNote>{{1.0, 0}}, &flat, {}, 0.0, 2.0).on_grid, 0.0);
}

TEST(Measure, OffsetsToTheNearestOnset) {
    // Offsets are note time minus onset time; all values exact in binary.
    const std::vector<core::Onset> onsets = {{1.0}, {2.0}, {3.0}, {4.0}};
    const std::vector<ChartNote> notes = {
        {1.03125, 0},  // +31.25 ms: an attack
        {1.9375, 0},   // -62.5 ms: in the median only
        {2.5, 0},      // 0.5 s from both: the earlier onset, +500 ms: neither
        {3.0, 0},      // 0
        {4.25, 0},     // past the last onset: +250 ms, the median's edge
        {0.9453125, 0} // before 1.0: -54.6875 ms, an attack
    };
    const Fit fit = measure(notes, nullptr, onsets, 0.0, 8.0);
    EXPECT_EQ(fit.notes, 6U);
    EXPECT_DOUBLE_EQ(fit.with_attack, 3.0 / 6.0);
    // Near offsets sorted: -0.0625, -0.0546875, 0, 0.03125, 0.25: the middle.
    ASSERT_TRUE(fit.median_offset_s);
    EXPECT_EQ(*fit.median_offset_s, 0.0);

    // An even count takes the upper middle; a tie between onsets the earlier.
    const Fit tie = measure(std::vector<ChartNote>{{1.5, 0}, {2.0625, 0}}, nullptr,
                            std::vector<core::Onset>{{1.25}, {1.75}, {2.0}}, 0.0, 8.0);
    ASSERT_TRUE(tie.median_offset_s);
    EXPECT_EQ(*tie.median_offset_s, 0.25);

    EXPECT_FALSE(measure(notes, nullptr, {}, 0.0, 8.0).median_offset_s);
    EXPECT_EQ(measure(notes, nullptr, {}, 0.0, 8.0).with_attack, 0.0);
}

TEST(Measure, WindowRateAndSustains) {
    const std::vector<ChartNote> notes = {
        {1.0, 0, 0.5}, {2.0, 1}, {3.0, 2, 1.0}, {4.0, 3}, {5.0, 4}};
    const Fit fit = measure(notes, nullptr, {}, 2.0, 5.0); // 5.0 is the end: left out
    EXPECT_EQ(fit.notes, 3U);
    EXPECT_DOUBLE_EQ(fit.notes_per_s, 1.0);
    EXPECT_DOUBLE_EQ(fit.sustain_share, 1.0 / 3.0);

    const BeatGrid grid = grid_of({0.0, 1.0});
    const Fit empty = measure(notes, &grid, {}, 6.0, 8.0);
    EXPECT_EQ(empty.notes, 0U);
    EXPECT_EQ(empty.on_grid, 0.0);
    EXPECT_FALSE(empty.median_offset_s);
    EXPECT_EQ(empty.notes_per_s, 0.0);
    EXPECT_EQ(empty.with_attack, 0.0);
    EXPECT_EQ(empty.sustain_share, 0.0);
}

} // namespace
} // namespace tavelark::chart::fit

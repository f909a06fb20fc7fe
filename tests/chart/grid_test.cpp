/*
 * Pins down how BeatGrid cleans lists of times and what it derives from them: bar starts,
 * quantized times and a tempo map. Rounding and dropping are tested through from_beats and
 * with_downbeats, while the quantize and tempo map tests assign the beats field directly, so that
 * lists the factory would have cleaned still reach the code. Beats without a usable interval must
 * give an empty optional there.
 */
#include "chart/grid.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace tavelark::chart {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(BeatGrid, FromBeatsRoundsToATenthOfAMillisecondAndDropsRepeatedNeighbours) {
    struct Case {
        const char* name;
        std::vector<double> in;
        std::vector<double> want;
    };
    // The lists are compared with ==, for which -0.0 equals 0.0, so the last case proves that one
    // entry remains but not its sign.
    const std::vector<Case> cases = {
        {"halves away from zero", {0.00004, 0.00005, 1.0}, {0.0, 0.0001, 1.0}},
        {"only neighbours collapse, nothing sorted", {1.0, 1.00001, 0.5, 1.0}, {1.0, 0.5, 1.0}},
        {"non-finite dropped", {nan, inf, -inf}, {}},
        {"minus zero equals zero", {-0.0, 0.0, 0.00004}, {-0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BeatGrid grid = BeatGrid::from_beats(c.in);
        EXPECT_EQ(grid.beats, c.want);
        EXPECT_TRUE(grid.downbeats.empty());
    }
}

TEST(BeatGrid, WithDownbeatsKeepsRoundedCandidatesNearABeat) {
    BeatGrid grid = BeatGrid::from_beats({0.0, 0.5, 1.0});
    // 1.00005 rounds to 1.0001 and is not snapped to the beat at 1.0; 0.3 lies 0.2 from its
    // nearest beat and goes. The result is sorted.
    grid = std::move(grid).with_downbeats({1.00005, 0.3, 0.5, 0.5, nan});
    EXPECT_EQ(grid.downbeats, (std::vector<double>{0.5, 1.0001}));
    EXPECT_EQ(grid.beats, (std::vector<double>{0.0, 0.5, 1.0}));
    // A second call replaces the earlier downbeats, so nothing is left when no candidate fits.
    grid = std::move(grid).with_downbeats({0.25, 2.0});
    EXPECT_TRUE(grid.downbeats.empty());
}

TEST(BeatGrid, BarStartsAreTheDownbeatsOrEveryFourthBeat) {
    BeatGrid grid = BeatGrid::from_beats({0, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(grid.bar_starts(), (std::vector<double>{0, 4, 8}));
    grid.downbeats = {1, 5};
    EXPECT_EQ(grid.bar_starts(), (std::vector<double>{1, 5}));
    EXPECT_TRUE(BeatGrid{}.bar_starts().empty());
}

TEST(BeatGrid, QuantizeTriesBeatHalfQuarterEighth) {
    struct Case {
        const char* name;
        std::vector<double> beats;
        double t;
        double tolerance;
        std::optional<double> want;
    };
    // Coarse grids are tried first: with a NaN tolerance 0.6 goes to the beat at 1.0, 0.4 away and
    // within half of the spacing 1, although the eighth at 0.625 is closer.
    const std::vector<Case> cases = {
        {"eighth wins", {0, 1}, 0.37, 0.055, 0.375},
        {"nothing close: unchanged", {0, 1}, 0.3, 0.01, 0.3},
        {"continued before the first beat", {0, 1}, -0.26, 0.02, -0.25},
        {"after the last beat uses the last interval", {0, 1, 3}, 3.9, 0.2, 4.0},
        {"exact beat", {0, 0.5, 1}, 0.5, 0.01, 0.5},
        {"nan tolerance bounds by half the spacing", {0, 1}, 0.6, nan, 1.0},
        {"not strictly rising", {0, 1, 1}, 0.5, 0.1, std::nullopt},
        {"one beat", {1}, 0.5, 0.1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeatGrid grid;
        grid.beats = c.beats;
        const auto q = grid.quantize(c.t, c.tolerance);
        ASSERT_EQ(q.has_value(), c.want.has_value());
        if (q) {
            EXPECT_DOUBLE_EQ(*q, *c.want);
        }
    }
}

TEST(BeatGrid, TempoMapHasOneChangePerInterval) {
    BeatGrid grid;
    grid.beats = {0.0, 0.5, 1.0};
    const auto map = grid.tempo_map();
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ(map->changes().size(), 2u);
    EXPECT_EQ(map->changes()[1].time, 0.5);
    EXPECT_EQ(map->changes()[1].bpm, 120.0);
    EXPECT_EQ(map->change_beats(), (std::vector<double>{0.0, 1.0}));
    // The gap of 1e-320 is positive, but 60 divided by it overflows to infinity, so rising beats
    // alone are not enough for a tempo.
    for (const std::vector<double>& beats :
         {std::vector<double>{0.0, 1e-320}, {0.0, 1.0, 1.0}, {2.0}, {}, {-inf, 0.0}}) {
        grid.beats = beats;
        EXPECT_FALSE(grid.tempo_map().has_value());
    }
}

} // namespace
} // namespace tavelark::chart

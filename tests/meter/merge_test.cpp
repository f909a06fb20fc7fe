/*
 * Checks how a tracked meter is entered into a song analysis. The first test pins the tempo that
 * `grid_bpm` reads from beat times, the second the fields that `merge` replaces under the two
 * policies. The expected 120.0 of the Grid case is that same tempo, taken from tracked beats half
 * a second apart.
 */
#include "meter/merge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tavelark::meter::merge {
namespace {

TEST(GridBpm, AveragesTheIntervalsNearTheirUpperMedian) {
    struct Case {
        const char* name;
        std::vector<double> beats;
        std::optional<double> want;
    };
    // The band runs from 0.5 to 1.5 times the upper median, ends included. With intervals 0.2,
    // 0.5, 0.5, 0.5 and 2.0 the median is 0.5, so 0.2 and 2.0 fall outside 0.25 to 0.75 and the
    // mean stays 0.5, or 120 BPM.
    const std::vector<Case> cases{
        {"no beats", {}, std::nullopt},
        {"one beat", {1.0}, std::nullopt},
        {"two beats", {1.0, 1.5}, 120.0},
        {"a steady grid", {0.0, 0.5, 1.0, 1.5, 2.0}, 120.0},
        // Intervals 0.3 and 1.0: the upper median 1.0 keeps only itself.
        {"the upper median of an even count", {0.0, 0.3, 1.3}, 60.0},
        {"outliers outside the band", {0.0, 0.2, 0.7, 1.2, 1.7, 3.7}, 120.0},
        {"half the median is kept", {0.0, 0.25, 0.75, 1.25}, 60.0 / (1.25 / 3.0)},
        {"one and a half times the median is kept", {0.0, 0.5, 1.0, 1.75}, 60.0 / (1.75 / 3.0)},
        {"no interval above zero", {1.0, 1.0, 1.0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = grid_bpm(c.beats);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_DOUBLE_EQ(*got, *c.want);
        }
    }
}

TEST(Merge, EntersTheTrackedMeterByPolicy) {
    core::SongAnalysis analysis;
    analysis.bpm = 100.0;
    analysis.bpm_confidence = 0.7;
    analysis.alt_bpm = 200.0;
    analysis.beats = {0.0, 0.6, 1.2, 1.8};
    analysis.downbeats = {0.0};
    // The downbeat at 0.1 lies on no beat, so the expected lists show the snapping: 2.0 stays on
    // the tracked grid but moves to 1.8, the nearest analysis beat, under Downbeats.
    const Meter meter{.beats = {0.0, 0.5, 1.0, 1.5, 2.0},
                      .downbeats = {0.1, 2.0},
                      .model = "beat-this",
                      .model_sha256 = "00"};
    struct Case {
        const char* name;
        Meter meter;
        Policy policy;
        std::vector<double> beats;
        std::vector<double> downbeats;
        double bpm;
        std::optional<double> alt_bpm;
    };
    const std::vector<Case> cases{
        {"Grid", meter, Policy::Grid, meter.beats, {0.0, 2.0}, 120.0, std::nullopt},
        {"Downbeats", meter, Policy::Downbeats, analysis.beats, {0.0, 1.8}, 100.0, 200.0},
        {"Grid with one tracked beat",
         Meter{.beats = {1.0}, .downbeats = {1.0}, .model = "beat-this", .model_sha256 = "00"},
         Policy::Grid, analysis.beats, analysis.downbeats, 100.0, 200.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::SongAnalysis merged = analysis;
        merge(merged, c.meter, c.policy);
        EXPECT_EQ(merged.beats, c.beats);
        EXPECT_EQ(merged.downbeats, c.downbeats);
        EXPECT_DOUBLE_EQ(merged.bpm, c.bpm);
        EXPECT_EQ(merged.alt_bpm, c.alt_bpm);
        // The confidence stays the analysis's own, even where the tempo is replaced.
        EXPECT_EQ(merged.bpm_confidence, 0.7);
    }
}

} // namespace
} // namespace tavelark::meter::merge

// The dossier's bars, melody lines and next version number, on analyses
// and folder listings made by hand.

#include "telemetry/dossier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelark::test {
namespace {

using telemetry::dossier::BarSummary;

/// 12 energy frames of 0.25 s, frame k holding k / 2; onsets at a bar's
/// start, just before its end and exactly at its end; two melody notes.
core::SongAnalysis hand_analysis() {
    core::SongAnalysis a;
    a.energy_hop_s = 0.25;
    for (int k = 0; k < 12; ++k) {
        a.energy.push_back(static_cast<float>(k) * 0.5F);
    }
    a.onsets = {{0.125, 1.0F, 0.0F}, {2.0, 1.0F, 0.0F}, {2.125, 1.0F, 0.0F}, {6.5, 1.0F, 0.0F}};
    a.melody = {{1.0, 0.5, 60.0F, 0.25F}, {4.2, 5.0, 62.0F, 1.0F}};
    a.duration_s = 30.0;
    return a;
}

TEST(DossierBars, CountOnsetsNotesAndEnergyPerBar) {
    // 120 BPM: bars of 2 s from 0.125 s; (6 - 0.125) / 2 rounds up to 3 bars.
    // Bar 0 spans frames floor(0.125 / 0.25) = 0 up to ceil(2.125 / 0.25) = 9:
    // values 0, 0.5, ..., 4, mean 2. Bar 1 spans frames 8 up to 17, cut at
    // 12: 4, 4.5, 5, 5.5, mean 4.75. Bar 2 starts at frame 16: none, 0.
    const auto bars = telemetry::dossier::bar_summaries(hand_analysis(), 120.0, 0.125, 6.0);
    struct Want {
        std::uint32_t bar;
        double time_s;
        std::uint64_t onsets;
        float energy;
        std::uint64_t melody_notes;
    };
    const Want want[] = {
        {0, 0.125, 2, 2.0F, 1},
        {1, 2.125, 1, 4.75F, 0}, // the onset at bar 0's end is bar 1's
        {2, 4.125, 0, 0.0F, 1},
    };
    ASSERT_EQ(bars.size(), std::size(want));
    for (std::size_t i = 0; i < bars.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bars[i].bar, want[i].bar);
        EXPECT_EQ(bars[i].time_s, want[i].time_s);
        EXPECT_EQ(bars[i].onsets, want[i].onsets);
        EXPECT_EQ(bars[i].energy, want[i].energy);
        EXPECT_EQ(bars[i].melody_notes, want[i].melody_notes);
    }
}

TEST(DossierBars, CountFollowsTheSpanAndStopsAtTheCap) {
    struct Case {
        const char* name;
        double bpm;
        double offset_s;
        double duration_s;
        std::size_t bars;
    };
    const Case cases[] = {
        {"exact bars", 120.0, 0.0, 8.0, 4},
        {"a partial bar counts", 120.0, 0.0, 8.001, 5},
        {"tempo below 20 is 20: bars of 12 s", 10.0, 0.0, 24.0, 2},
        {"tempo above 400 is 400: bars of 0.6 s", 1000.0, 0.0, 3.0, 5},
        {"duration at the offset", 120.0, 5.0, 5.0, 0},
        {"duration before the offset", 120.0, 5.0, 1.0, 0},
        {"a bogus duration stops at the cap", 120.0, 0.0, 1e9, 100'000},
        {"an endless duration stops at the cap", 120.0, 0.0, 1e300, 100'000},
    };
    const core::SongAnalysis analysis = hand_analysis();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bars =
            telemetry::dossier::bar_summaries(analysis, c.bpm, c.offset_s, c.duration_s);
        EXPECT_EQ(bars.size(), c.bars);
    }
}

TEST(DossierMelody, HeldTimeIsNeverNegative) {
    const auto lines = telemetry::dossier::melody_lines(hand_analysis());
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].time_s, 1.0);
    EXPECT_EQ(lines[0].held_s, 0.0); // ends before it starts
    EXPECT_EQ(lines[0].midi, 60.0F);
    EXPECT_EQ(lines[0].strength, 0.25F);
    EXPECT_NEAR(lines[1].held_s, 0.8, 1e-12);
}

TEST(DossierNextVersion, IsOneMoreThanTheLargestNumberedVersion) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::uint64_t next;
    };
    const Case cases[] = {
        {"versions 2 and 7", {"chart.json", "chart.v7.json", "song.wav", "chart.v2.json"}, 8},
        {"only chart.json", {"chart.json"}, 2},
        {"nothing", {}, 2},
        {"a leading zero is no version", {"chart.json", "chart.v03.json"}, 2},
        {"version 1 alone", {"chart.v1.json"}, 2},
        {"the last version", {"chart.v4294967294.json"}, 4294967295},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(telemetry::dossier::next_version(c.names), c.next);
    }
}

} // namespace
} // namespace tavelark::test

/*
 * Builds small charts in memory, converts one difficulty of each with ChartFile::to_track, and
 * compares the resulting track, or the error it returns, with exact values. The helpers def and
 * chart_with fill in the parts a test doesn't care about; a test then sets a grid or rules on the
 * chart before converting. Conversion groups notes into events, picks a tempo source and takes
 * over the strum grace, and the cases cover these in turn. The last test also calls group_notes on
 * its own.
 */
#include "chart/convert.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

using core::Difficulty;

// Leaves grid and rules unset, so the tempo comes from the 90 per minute and 0.25 s given here.
// Tests that expect a tempo change at 0.25 rely on these numbers.
ChartFile chart_with(std::vector<ChartDef> charts) {
    ChartFile chart;
    chart.format_version = 1;
    chart.song.title = std::string("T");
    chart.song.audio = std::string("a.ogg");
    chart.song.bpm = 90.0;
    chart.song.offset_s = 0.25;
    chart.charts = std::move(charts);
    return chart;
}

ChartDef def(Difficulty d, std::vector<ChartNote> notes, std::vector<ChartPhrase> phrases = {}) {
    return ChartDef{d, 5, std::move(notes), std::move(phrases)};
}

TEST(ToTrack, GroupsNotesWithinFiveMillisecondsIntoChords) {
    // Notes and phrases are listed out of time order on purpose, so the conversion has to sort
    // them. The notes at 1.0 and 1.004 become one event on lanes 0 and 2, hence 0b101, and it
    // takes the longer of their two lengths, 0.5.
    const ChartFile chart =
        chart_with({def(Difficulty::Hard,
                        {{1.5, 1, 0.0, false},
                         {1.004, 2, 0.5, false},
                         {1.0, 0, 0.25, true},
                         {1.5009, 1, std::numeric_limits<double>::quiet_NaN(), true},
                         {2.0, 3, 0.0, true},
                         {2.004, 4, 0.0, true},
                         {2.008, 0, 0.0, true}},
                        {{3, 4}, {0, 1}})});
    const auto track = chart.to_track(Difficulty::Hard);
    ASSERT_TRUE(track.has_value()) << track.error().message();
    const auto& events = track->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].time, 1.0);
    EXPECT_EQ(events[0].lanes, 0b101);
    EXPECT_FALSE(events[0].hopo); // one of its notes is strummed
    EXPECT_EQ(events[0].sustain, 0.5);
    EXPECT_EQ(events[1].time, 1.5);
    EXPECT_EQ(events[1].lanes, 0b10);  // the same lane twice is one bit
    EXPECT_EQ(events[1].sustain, 0.0); // a NaN length is ignored
    EXPECT_EQ(events[2].lanes, 0b11000);
    EXPECT_TRUE(events[2].hopo);
    // The grouping window runs from a chord's first note, not from the previous one: 2.008 is just
    // 4 ms after 2.004 but still starts a new event.
    EXPECT_EQ(events[3].time, 2.008); // 8 ms after the chord's first note
    ASSERT_EQ(track->phrases().size(), 2u);
    EXPECT_EQ(track->phrases()[0].start, 0.0);
    // No grid: the song's tempo from its offset.
    ASSERT_EQ(track->tempo().changes().size(), 1u);
    EXPECT_EQ(track->tempo().changes()[0].time, 0.25);
    EXPECT_EQ(track->tempo().changes()[0].bpm, 90.0);
    EXPECT_EQ(track->strum_grace_s(), 0.0);
}

TEST(ToTrack, TempoComesFromTheGridElseTheSongElse120) {
    ChartFile chart = chart_with({def(Difficulty::Easy, {})});
    // Beats half a second apart mean 120 per minute, which wins over the song's own 90.
    chart.grid = BeatGrid{{1.0, 1.5, 2.0}, {}};
    auto track = chart.to_track(Difficulty::Easy);
    ASSERT_TRUE(track.has_value());
    ASSERT_EQ(track->tempo().changes().size(), 2u);
    EXPECT_EQ(track->tempo().changes()[0].bpm, 120.0);
    EXPECT_EQ(track->tempo().changes()[0].time, 1.0);

    // One beat has no interval to take a tempo from, and a song tempo of 0 is unusable too, so 120
    // remains. The change still sits at the song's offset of 0.25.
    chart.grid = BeatGrid{{1.0}, {}};
    chart.song.bpm = 0.0;
    track = chart.to_track(Difficulty::Easy);
    ASSERT_TRUE(track.has_value());
    ASSERT_EQ(track->tempo().changes().size(), 1u);
    EXPECT_EQ(track->tempo().changes()[0].bpm, 120.0);
    EXPECT_EQ(track->tempo().changes()[0].time, 0.25);
    EXPECT_EQ(track->tempo().change_beats(), std::vector<double>{0.0});
    EXPECT_TRUE(track->events().empty());
}

TEST(ToTrack, StrumGraceIsCappedAtATenthOfASecond) {
    struct Case {
        std::optional<Rules> rules;
        double want;
    };
    // The rule is in milliseconds and the track's grace in seconds: 40 gives 0.04, while 250 would
    // give 0.25 and is cut to 0.1.
    const std::vector<Case> cases = {
        {Rules{40}, 0.04}, {Rules{250}, 0.1}, {Rules{0}, 0.0}, {std::nullopt, 0.0}};
    for (const Case& c : cases) {
        ChartFile chart = chart_with({def(Difficulty::Medium, {{1, 0, 0, false}})});
        chart.rules = c.rules;
        const auto track = chart.to_track(Difficulty::Medium);
        ASSERT_TRUE(track.has_value());
        EXPECT_EQ(track->strum_grace_s(), c.want);
    }
}

TEST(ToTrack, RefusalsAndTheirMessages) {
    struct Case {
        const char* name;
        ChartFile chart;
        Difficulty asked;
        ConvertError::Kind kind;
        std::string want;
    };
    // Messages are compared whole, including how numbers are printed. Unlike the NaN length above,
    // which is dropped while grouping, an infinite length reaches the track's construction and is
    // refused there, with the index of the event.
    const std::vector<Case> cases = {
        {"missing difficulty", chart_with({def(Difficulty::Easy, {}), def(Difficulty::Hard, {})}),
         Difficulty::Expert, ConvertError::Kind::MissingDifficulty,
         "chart has no `Expert` difficulty"},
        {"lane 7 even beside a valid note",
         chart_with(
             {def(Difficulty::Easy, {{0.5, 1, 0, false}, {1.5, 0, 0, false}, {1.5, 7, 0, false}})}),
         Difficulty::Easy, ConvertError::Kind::InvalidLane,
         "note at 1.5s references invalid lane 7"},
        {"infinite sustain",
         chart_with(
             {def(Difficulty::Easy, {{2, 1, std::numeric_limits<double>::infinity(), false}})}),
         Difficulty::Easy, ConvertError::Kind::TrackConstruction,
         "track construction failed: event 0: invalid sustain length inf"},
        {"negative time", chart_with({def(Difficulty::Easy, {{-0.001, 1, 0, false}})}),
         Difficulty::Easy, ConvertError::Kind::TrackConstruction,
         "track construction failed: event 0: invalid time -0.001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto track = c.chart.to_track(c.asked);
        ASSERT_FALSE(track.has_value());
        EXPECT_EQ(track.error().kind, c.kind);
        EXPECT_EQ(track.error().message(), c.want);
    }
}

TEST(ToTrack, TheFirstDefinitionOfADifficultyIsConverted) {
    // The two definitions differ in their number of notes, so the event count tells which one was
    // used.
    const ChartFile chart =
        chart_with({def(Difficulty::Hard, {{1, 0, 0, false}}),
                    def(Difficulty::Hard, {{1, 0, 0, false}, {2, 0, 0, false}})});
    const auto track = chart.to_track(Difficulty::Hard);
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ(track->events().size(), 1u);
    // Notes 6 ms apart stay apart and pass the track's own checks.
    const auto apart =
        group_notes(std::vector<ChartNote>{{1.0, 0, 0, false}, {1.006, 1, 0, false}});
    ASSERT_TRUE(apart.has_value());
    EXPECT_EQ(apart->size(), 2u);
}

} // namespace
} // namespace tavelark::chart

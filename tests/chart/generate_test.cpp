/*
 * Checks chart generation from a song analysis, stage by stage and then as a whole. SongTiming
 * supplies beat lengths and the snapping anchor; select_candidates joins onsets with melody notes;
 * merge_candidates filters and snaps them; master_notes gives them lanes and sustains;
 * fix_neighbour_lanes and unify_repeats then edit the master notes in place. generate_chart runs
 * on a complete analysis and must return four difficulties even for an empty or damaged one. Most
 * inputs have a beat of 0.5 s, so that expected times and lengths can be worked out by hand.
 */
#include "chart/generate.hpp"

#include "chart/validate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

using core::Difficulty;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Has no beats, onsets, melody or energy; a test adds just what its stage reads.
core::SongAnalysis plain_song(double duration_s = 30.0) {
    core::SongAnalysis a;
    a.bpm = 120.0;
    a.duration_s = duration_s;
    return a;
}

TEST(SongTiming, FallsBackToTheTempoWithoutAUsableGrid) {
    core::SongAnalysis song = plain_song();
    song.bpm = 0.0;
    const SongTiming zero = SongTiming::of(song);
    // The divisor is the smallest step above 1 in a double, used as a floor for the tempo. It
    // makes the beat absurdly long, about 2.7 × 10^17 s, but finite, so later arithmetic doesn't
    // meet an infinity.
    EXPECT_EQ(zero.beat_length, 60.0 / 2.220446049250313e-16);
    EXPECT_TRUE(std::isfinite(zero.beat_length));
    EXPECT_EQ(zero.first_beat, 0.0);
    EXPECT_FALSE(zero.grid_usable);
    EXPECT_EQ(zero.local_beat(12.0), zero.beat_length);

    song.bpm = 100.0;
    // The repeated beat and the NaN leave one beat to work with. That is enough to anchor the
    // ladder at 2.0 but not for a grid, so the local beat comes from the tempo: 60 / 100 = 0.6.
    song.beats = {2.0, 2.0, nan};
    const SongTiming one_beat = SongTiming::of(song);
    EXPECT_EQ(one_beat.first_beat, 2.0);
    EXPECT_FALSE(one_beat.grid_usable);
    EXPECT_EQ(one_beat.local_beat(5.0), 0.6);
}

TEST(SongTiming, TakesTheLocalBeatFromTheGrid) {
    core::SongAnalysis song = plain_song();
    // The intervals are 0.5, 1.0 and 0.25 s. A time exactly on a beat takes the interval that
    // starts there, so 2.5 gives 0.25. Times before the first beat take the first interval, and
    // times after the last beat take the last one.
    song.beats = {1.0, 1.5, 2.5, 2.75};
    const SongTiming timing = SongTiming::of(song);
    ASSERT_TRUE(timing.grid_usable);
    struct Case {
        double t;
        double want;
    };
    for (const Case c :
         {Case{0.0, 0.5}, Case{1.0, 0.5}, Case{1.6, 1.0}, Case{2.5, 0.25}, Case{9.0, 0.25}}) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(timing.local_beat(c.t), c.want);
    }
}

TEST(SongTiming, ReleasesByTheLocalTempo) {
    // The release is a fraction of the beat that depends on the tempo: an eighth below 100 per
    // minute (0.75 / 8), a sixth from 100 to 140 with both ends included, and a quarter above that
    // (0.4 / 4).
    EXPECT_EQ(release_for(0.5), 0.5 / 6.0); // 120 per minute
    EXPECT_EQ(release_for(0.4), 0.1);       // 150
    EXPECT_EQ(release_for(0.75), 0.09375);  // 80
    EXPECT_EQ(release_for(0.6), 0.6 / 6.0); // 100 exactly is not below 100
    EXPECT_EQ(release_for(60.0 / 140.0), 60.0 / 140.0 / 6.0);
}

TEST(SongTiming, TakesThePitchRangeOfTheMelody) {
    core::SongAnalysis song = plain_song();
    // Without melody notes the range is one octave from 60, so that later steps have something to
    // divide by.
    EXPECT_EQ(pitch_range(song).lowest, 60.0F);
    EXPECT_EQ(pitch_range(song).highest, 72.0F);
    // The NaN comes first in the list on purpose: taken as the starting value for the minimum and
    // maximum, it would make the comparisons after it fail.
    song.melody = {{1.0, 2.0, std::numeric_limits<float>::quiet_NaN(), 1.0F},
                   {2.0, 3.0, 55.0F, 1.0F},
                   {3.0, 4.0, 50.0F, 1.0F}};
    EXPECT_EQ(pitch_range(song).lowest, 50.0F);
    EXPECT_EQ(pitch_range(song).highest, 55.0F);
}

core::MelodyNote melody_note(double start, double end, float midi, float strength) {
    return {start, end, midi, strength};
}

std::vector<double> times_of(const std::vector<Selected>& s) {
    std::vector<double> out;
    for (const auto& c : s) {
        out.push_back(c.time);
    }
    return out;
}

TEST(Candidates, MatchOnsetsWithTheMelodyNotesTheyStart) {
    // The wanted times are already snapped. A coarser step is tried before a finer one: 0.92 goes
    // to 0.875, a quarter-beat step 0.045 s away, although the eighth at 0.9375 is closer.
    struct Case {
        std::string name;
        double onset;
        std::vector<double> times;
        std::vector<bool> melodic;
    };
    // No beats: snapped by the ladder from 0 (eighths of a beat are 62.5 ms).
    const std::vector<Case> cases{
        // 0.1 s after the start and inside: claims the note (snapped to 1.125).
        {"inside, early", 1.1, {1.125}, {true}},
        // 0.2 s after the start: too late; the note is a candidate of its own.
        {"inside, late", 1.2, {1.0, 1.25}, {true, false}},
        // Within 0.09 s before the start.
        {"just before", 0.92, {0.875}, {true}},
        {"far before", 0.5, {0.5, 1.0}, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SongAnalysis song = plain_song();
        song.onsets = {{c.onset, 0.6F, 0.5F}};
        // Too weak to hold off the onsets after it.
        song.melody = {melody_note(1.0, 2.0, 64.0F, 0.3F)};
        const auto got = select_candidates(song, SongTiming::of(song));
        EXPECT_EQ(times_of(got), c.times);
        std::vector<bool> melodic;
        for (const auto& s : got) {
            // An onset that claims a melody note carries it along. When it claims none, the note
            // turns up as a candidate of its own, so the flags show which of the two happened.
            melodic.push_back(s.melody.has_value());
        }
        EXPECT_EQ(melodic, c.melodic);
    }
}

TEST(Candidates, GoToTheNearestMelodyNoteStart) {
    core::SongAnalysis song = plain_song();
    // The onset lies 0.0625 s from the starts at 1.0 and 1.125. These values are exact in binary,
    // so the tie is a real one and not decided by rounding.
    song.onsets = {{1.0625, 0.6F, 0.5F}};
    song.melody = {melody_note(1.0, 1.5, 60.0F, 0.2F), melody_note(1.125, 2.0, 67.0F, 0.2F),
                   melody_note(5.0, 6.0, 62.0F, 0.2F)};
    const auto got = select_candidates(song, SongTiming::of(song));
    // Equally near both starts: the first in list order wins; the other
    // becomes a candidate of its own, but lies too close to be kept.
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].melody->midi, 60.0F);
    EXPECT_EQ(got[1].time, 5.0);
}

// The song's timing with the ladder anchored at `first_beat`.
SongTiming timing_from(const core::SongAnalysis& song, double first_beat) {
    // Moves the anchor and nothing else, so a test can shift the ladder without giving the song
    // beats, which would bring in a grid.
    SongTiming timing = SongTiming::of(song);
    timing.first_beat = first_beat;
    return timing;
}

// The brightness is fixed because merging is judged here by time, strength and melody.
Selected pick(double time, float strength, std::optional<CandidateMelody> melody = std::nullopt) {
    return {time, strength, 0.5F, melody};
}

TEST(Candidates, MergeByStrengthHoldSnappingAndSpacing) {
    struct Case {
        std::string name;
        std::vector<Selected> in;
        double first_beat;
        std::vector<double> want;
        double bpm = 120.0;
    };
    // Ends at 3.0, so picked at 1.0 it lasts 2 s and holds off others until about 2.917. In the
    // first case that uses it, the strong picks at 1.5 and 2.0 without a melody fall away, the
    // weaker melody pick at 1.5 gets through, and 3.0 is past the hold.
    const CandidateMelody long_note{3.0, 60.0F};
    const std::vector<Case> cases{
        {"too weak", {pick(1.0, 0.069F), pick(2.0, 0.07F)}, 0.0, {2.0}},
        // A strong note of 2 s holds until 1 + min(2, 4 × 0.5) - 0.5 / 6.
        {"held off by a long melody note",
         {pick(1.0, 0.5F, long_note), pick(1.5, 0.9F), pick(1.5, 0.2F, CandidateMelody{1.6, 62.0F}),
          pick(2.0, 0.9F), pick(3.0, 0.9F)},
         0.0,
         {1.0, 1.5, 3.0}},
        {"a weak melody note holds nothing",
         {pick(1.0, 0.3F, long_note), pick(1.5, 0.9F)},
         0.0,
         {1.0, 1.5}},
        {"snapped by the ladder from the first beat", {pick(1.13, 0.5F)}, 0.1, {1.1}},
        // At 60 per minute the eighths are 0.125 s apart: 1.0625 is too far from all.
        {"left where no step fits", {pick(1.0625, 0.5F)}, 0.0, {1.0625}, 60.0},
        {"outside the song", {pick(-0.2, 0.5F), pick(30.2, 0.5F)}, 0.0, {}},
        {"closer than 0.1 s",
         {pick(1.0, 0.5F), pick(1.0625, 0.9F), pick(1.125, 0.5F)},
         0.0,
         {1.0, 1.125}},
    };
    // Spacing is measured from the last note kept, in time order, and strength doesn't decide it.
    // In the last case 1.0625 is dropped despite its 0.9, and 1.125 stays because it is 0.125 s
    // from 1.0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SongAnalysis song = plain_song();
        song.bpm = c.bpm;
        EXPECT_EQ(times_of(merge_candidates(c.in, song, timing_from(song, c.first_beat))), c.want);
    }
}

TEST(Candidates, HandTheMelodyOfADroppedNeighbourToTheKeptOne) {
    const CandidateMelody tune{2.0, 65.0F};
    // The two picks are 0.0625 s apart, so the second is dropped. The kept one takes over its
    // melody, while its own time and strength stay unchanged.
    const auto taken = merge_candidates({pick(1.0, 0.5F), pick(1.0625, 0.5F, tune)}, plain_song(),
                                        SongTiming::of(plain_song()));
    ASSERT_EQ(taken.size(), 1U);
    EXPECT_EQ(taken[0].time, 1.0);
    EXPECT_EQ(taken[0].strength, 0.5F);
    ASSERT_TRUE(taken[0].melody);
    EXPECT_EQ(taken[0].melody->midi, 65.0F);

    // A kept note that already has a melody doesn't trade it for its neighbour's.
    const CandidateMelody own{1.5, 60.0F};
    const auto kept = merge_candidates({pick(1.0, 0.5F, own), pick(1.0625, 0.5F, tune)},
                                       plain_song(), SongTiming::of(plain_song()));
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].melody->midi, 60.0F);
}

TEST(Candidates, SnapToTheGridWhenThereIsOne) {
    core::SongAnalysis song = plain_song();
    song.beats = {1.0, 1.6, 2.2};
    // An eighth of the 0.6 s beat is 0.075 s.
    const auto got =
        merge_candidates({pick(1.08, 0.5F), pick(1.62, 0.5F)}, song, SongTiming::of(song));
    // 1.08 is 0.08 s from the beat and 0.07 s from the quarter at 1.15, both too far, so just the
    // eighth at 1.075 fits. 1.62 is close enough to the beat at 1.6.
    EXPECT_EQ(times_of(got), (std::vector<double>{1.075, 1.6}));
}

std::vector<std::int32_t> lanes_of(const std::vector<MasterNote>& notes) {
    std::vector<std::int32_t> out;
    for (const auto& n : notes) {
        out.push_back(n.lane);
    }
    return out;
}

TEST(MasterNotes, PlaceOnsetsByBrightnessNudgedByTheTimeHash) {
    // Brightness 0.5 gives lane 2 before the nudge of (hash mod 3) - 1.
    for (const double t : {1.0, 1.25, 7.5}) {
        SCOPED_TRACE(t);
        const auto notes = master_notes(plain_song(), SongTiming::of(plain_song()),
                                        {{t, 0.5F, 0.5F, std::nullopt}});
        ASSERT_EQ(notes.size(), 1U);
        // The expected lane is 2 + (hash mod 3) - 1. For 1.0 the hash leaves 1, so that note stays
        // on lane 2.
        EXPECT_EQ(notes[0].lane, 1 + static_cast<std::int32_t>(time_hash(t) % 3));
    }
    // A brightness far outside 0..1 still lands on an outer lane.
    for (const double t : {1.0, 1.25, 7.5}) {
        SCOPED_TRACE(t);
        // Converting an infinite value to an integer is undefined in C++, so it has to be brought
        // into range first. The result must be the outer lane itself, which the nudge may not pull
        // back inside.
        const float inf = std::numeric_limits<float>::infinity();
        EXPECT_EQ(
            master_notes(plain_song(), SongTiming::of(plain_song()), {{t, 0.5F, inf, std::nullopt}})
                .at(0)
                .lane,
            4);
        EXPECT_EQ(master_notes(plain_song(), SongTiming::of(plain_song()),
                               {{t, 0.5F, -inf, std::nullopt}})
                      .at(0)
                      .lane,
                  0);
    }
    // SplitMix64 of the whole milliseconds, negative ones taken as unsigned.
    EXPECT_EQ(time_hash(1.0), 0x3c1eba8b4dccc148ULL);
    // The exact hash values are pinned because lanes depend on them: another hash would give the
    // same songs different charts. -1.0 becomes -1000 ms, which wraps to 2^64 - 1000.
    EXPECT_EQ(time_hash(-1.0), 0xb256910662184be2ULL);
    EXPECT_NE(time_hash(1.0), time_hash(1.001));
    // 1.0004 s rounds to 1000 ms, so differences below half a millisecond don't change a lane
    // here, while 1.001 s is already another input.
    EXPECT_EQ(time_hash(1.0004), time_hash(1.0));
}

TEST(MasterNotes, MoveCloseOnsetsOffTheSameLane) {
    // Two onsets 0.15 s apart whose brightness and hash give the same lane.
    for (int k = 0; k < 200; ++k) {
        // Tries 200 start times for a pair with equal hash remainders, so the test doesn't depend
        // on one hand-picked time.
        const double t = 1.0 + 0.01 * k;
        if (time_hash(t) % 3 != time_hash(t + 0.15) % 3) {
            continue;
        }
        const auto notes =
            master_notes(plain_song(), SongTiming::of(plain_song()),
                         {{t, 0.5F, 0.5F, std::nullopt}, {t + 0.15, 0.5F, 0.5F, std::nullopt}});
        ASSERT_EQ(notes.size(), 2U);
        // Both would land on the same lane, and the second moves by one. The loop ends at the
        // first such pair; running through without one is a failure, so the test can't pass
        // without having checked anything.
        EXPECT_EQ(std::abs(notes[1].lane - notes[0].lane), 1);
        return;
    }
    FAIL() << "no pair of times with the same hash lane";
}

TEST(MasterNotes, StepMelodyLanesByTheInterval) {
    core::SongAnalysis song = plain_song();
    // Sets the pitch range to 48..72. A pitch maps to (pitch - 48) / 24 × 4, which puts 48 on lane
    // 0, 60 on lane 2 and 72 on lane 4. The times and lengths of these two notes play no part in
    // that.
    song.melody = {melody_note(0.0, 0.1, 48.0F, 1.0F), melody_note(0.0, 0.1, 72.0F, 1.0F)};
    // The notes passed in are separate from the song's melody, which supplies the range. A
    // brightness of 0 points at the low lanes, so lanes 2 to 4 can't come from the brightness.
    auto tune = [](double t, float midi) {
        return Selected{t, 0.5F, 0.0F, CandidateMelody{t + 0.2, midi}};
    };
    struct Case {
        std::string name;
        std::vector<Selected> in;
        std::vector<std::int32_t> want;
    };
    // The lane step depends on the interval: none for 0.4 semitones, one lane for a semitone, two
    // for five semitones. In the pause case 1.0 to 3.1 is 2.1 s and starts afresh from the pitch,
    // while 3.1 to 5.0 is 1.9 s and counts as a repeated pitch.
    const std::vector<Case> cases{
        // 60 is halfway through 48..72: lane 2; a semitone up steps one lane.
        {"semitone", {tune(1.0, 60.0F), tune(1.5, 61.0F)}, {2, 3}},
        {"repeated pitch", {tune(1.0, 60.0F), tune(1.5, 60.4F)}, {2, 2}},
        {"fourth down", {tune(1.0, 60.0F), tune(1.5, 55.0F)}, {2, 0}},
        // An octave steps three lanes from the unlimited lane but lands at
        // most two from the previous note; the next step starts from 3.
        {"octave", {tune(1.0, 48.0F), tune(1.5, 60.0F), tune(2.0, 61.0F)}, {0, 2, 4}},
        // More than four beats (2 s) later the pitch alone decides.
        {"after a pause", {tune(1.0, 60.0F), tune(3.1, 72.0F), tune(5.0, 72.0F)}, {2, 4, 4}},
        {"top of the range", {tune(1.0, 72.0F)}, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lanes_of(master_notes(song, SongTiming::of(song), c.in)), c.want);
    }
    // A song of one pitch has no range to spread over: lane 2.
    song.melody = {melody_note(0.0, 0.1, 60.0F, 1.0F)};
    // The range is a single value, so dividing by its width would be a division by zero. A pitch
    // outside it, 67, gets the middle lane as well.
    EXPECT_EQ(lanes_of(master_notes(song, SongTiming::of(song), {tune(1.0, 67.0F)})),
              std::vector<std::int32_t>{2});
}

TEST(MasterNotes, SustainMelodyNotesAndOnsetsOverLoudStretches) {
    core::SongAnalysis song = plain_song();
    song.energy_hop_s = 0.1;
    // 300 frames of 0.1 s cover the 30 s song at full level, so energy doesn't limit a sustain
    // until a frame is changed below.
    song.energy.assign(300, 1.0F);
    song.onsets = {{1.0, 0.9F, 0.5F}, {1.5, 0.4F, 0.5F}, {2.0, 0.9F, 0.5F}};
    // Captures the song by reference, so the changes made to onsets and energy between the checks
    // take effect in the next call.
    auto sustain_of = [&](const Selected& c) {
        return master_notes(song, SongTiming::of(song), {c}).at(0).sustain;
    };
    // Melody: its length when at least max(half a beat, 0.3 s), at most 8 beats.
    EXPECT_EQ(sustain_of({1.0, 0.5F, 0.0F, CandidateMelody{1.29, 60.0F}}), 0.0);
    // Half a beat is 0.25 s, so 0.3 s is the limit that counts: 0.29 s is dropped and 0.5 s is
    // kept whole. In the next check 8 s is cut to eight beats, 4 s.
    EXPECT_DOUBLE_EQ(sustain_of({1.0, 0.5F, 0.0F, CandidateMelody{1.5, 60.0F}}), 0.5);
    EXPECT_EQ(sustain_of({1.0, 0.5F, 0.0F, CandidateMelody{9.0, 60.0F}}), 4.0);
    // Onset: four beats, cut 0.1 s before the next strong onset (the weak
    // one at 1.5 does not count).
    const Selected onset{1.0, 0.9F, 0.5F, std::nullopt};
    EXPECT_DOUBLE_EQ(sustain_of(onset), 2.0 - 1.0 - 0.09999999999999999);
    song.onsets = {{1.0, 0.9F, 0.5F}};
    // With no later onset the full four beats of 0.5 s remain.
    EXPECT_EQ(sustain_of(onset), 2.0);
    // The energy must hold at 40 % of the note's own at each quarter.
    song.energy[25] = 0.39F;
    // Frame 25 is 2.5 s, three quarters of the way through the 2 s sustain that starts at 1.0. One
    // dip removes the sustain altogether and doesn't shorten it to the point of the dip.
    EXPECT_EQ(sustain_of(onset), 0.0);
    // Exactly 40 % still counts as holding.
    song.energy[25] = 0.4F;
    EXPECT_EQ(sustain_of(onset), 2.0);
    // Without an envelope nothing shows that the sound goes on, so an onset gets no sustain.
    song.energy.clear();
    EXPECT_EQ(sustain_of(onset), 0.0);
}

// Notes start at 1.0 and are evenly spaced, so one number decides whether neighbours count as
// close.
std::vector<MasterNote> at_lanes(const std::vector<std::int32_t>& lanes, double spacing) {
    std::vector<MasterNote> out;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        out.push_back({1.0 + spacing * static_cast<double>(i), 0.0, 0.5F, lanes[i], false});
    }
    return out;
}

TEST(MasterNotes, NeighbourFixMovesCloseNotesApart) {
    struct Case {
        std::string name;
        std::vector<std::int32_t> lanes;
        double spacing;
        std::vector<std::int32_t> want;
    };
    // In the first case the second note would go up to 3, but the next note is there, so it goes
    // down to 1. In the crowded case at the bottom there is no lane below 0, so it goes up to 1
    // anyway, and the third note, now on the same lane as its neighbour, moves on to 2.
    const std::vector<Case> cases{
        {"up unless the next note is there", {2, 2, 3}, 0.1, {2, 1, 3}},
        {"up when the next note is elsewhere", {2, 2, 0}, 0.1, {2, 3, 0}},
        {"down from the top", {4, 4}, 0.1, {4, 3}},
        {"down from the top, crowded", {4, 4, 2}, 0.1, {4, 3, 2}},
        {"up from the bottom, crowded", {0, 0, 1}, 0.1, {0, 1, 2}},
        {"up when alone", {1, 1}, 0.1, {1, 2}},
        {"compared with the moved note", {2, 2, 3, 3}, 0.1, {2, 1, 3, 4}},
        {"far enough apart", {2, 2, 2}, 0.2, {2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto notes = at_lanes(c.lanes, c.spacing);
        // Works in place from left to right, so a note is compared with where its predecessor
        // ended up, not with where it started.
        fix_neighbour_lanes(notes);
        EXPECT_EQ(lanes_of(notes), c.want);
    }
}

TEST(Repeats, CopyTheFirstSpanOverTheSecondBeatByBeat) {
    core::SongAnalysis song = plain_song(7.0);
    // Beats 0..7 every 0.5 s, then 4.0, 4.6, ... every 0.6 s (indices 8..12).
    for (int i = 0; i < 8; ++i) {
        song.beats.push_back(0.5 * i);
    }
    for (int i = 0; i < 5; ++i) {
        song.beats.push_back(4.0 + 0.6 * i);
    }
    song.repeats = {{0, 8, 4, 0.9F}};
    // The repeat copies beats 0 to 4 (0 s to 2 s) onto beats 8 to 12 (4.0 s to 6.4 s). The note at
    // 2.5 lies past the first span and isn't copied, the one at 4.1 is replaced, and the one at
    // 6.5 lies past the second span and stays.
    std::vector<MasterNote> notes{{0.25, 0.5, 0.7F, 1, true},
                                  {1.25, 0.0, 0.3F, 3, false},
                                  {2.5, 0.0, 0.3F, 0, false},
                                  {4.1, 0.0, 0.9F, 4, false},
                                  {6.5, 0.0, 0.9F, 2, false}};
    unify_repeats(song, SongTiming::of(song), notes);
    ASSERT_EQ(notes.size(), 6U);
    // A copy keeps its place within the beat: 0.25 is halfway through beat 0 and lands halfway
    // through beat 8, at 4.0 + 0.3. 1.25 is halfway through beat 2 and lands at 5.2 + 0.3.
    const std::vector<double> times{0.25, 1.25, 2.5, 4.3, 5.5, 6.5};
    for (std::size_t i = 0; i < notes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(notes[i].time, times[i], 1e-12);
    }
    // The copies keep strength, lane and melody; the sustain stretches with the beat.
    EXPECT_EQ(notes[3].lane, 1);
    EXPECT_EQ(notes[3].strength, 0.7F);
    EXPECT_TRUE(notes[3].melodic);
    // The original rings for one whole beat of 0.5 s, and a whole beat is 0.6 s in the second
    // span.
    EXPECT_NEAR(notes[3].sustain, 0.6, 1e-12);
    EXPECT_EQ(notes[4].lane, 3);
}

TEST(Repeats, IgnoreSpansThatOverlapOrRunPastTheBeats) {
    core::SongAnalysis song = plain_song(10.0);
    for (int i = 0; i < 16; ++i) {
        song.beats.push_back(0.5 * i);
    }
    // With 16 beats, a span from beat 13 of length 4 would need a beat 17. The largest index plus
    // 4 wraps round to 3, so a bounds check that adds first would let it through.
    const std::vector<MasterNote> notes{{0.25, 0.0, 0.5F, 1, false}, {1.25, 0.0, 0.5F, 2, false}};
    for (const core::Repeat r :
         {core::Repeat{0, 2, 4, 1.0F}, core::Repeat{0, 8, 0, 1.0F}, core::Repeat{10, 12, 6, 1.0F},
          core::Repeat{0, 13, 4, 1.0F},
          core::Repeat{0, std::numeric_limits<std::size_t>::max(), 4, 1.0F},
          core::Repeat{std::numeric_limits<std::size_t>::max(), 2, 4, 1.0F}}) {
        SCOPED_TRACE(r.second_beat);
        song.repeats = {r};
        auto copy = notes;
        unify_repeats(song, SongTiming::of(song), copy);
        // A rejected repeat must leave the notes exactly as they were, without first clearing the
        // second span.
        EXPECT_EQ(copy, notes);
    }
    // A second span that ends with the beats runs to the song's end.
    song.repeats = {{0, 12, 4, 1.0F}};
    auto copy = notes;
    // Beats 12 to 16 use up the 16 beats, so there is no further beat to end the span. The note at
    // 9.5, two seconds after the last beat, still belongs to it and is replaced, which leaves the
    // two originals and their two copies.
    copy.push_back({9.5, 0.0, 0.5F, 4, false});
    unify_repeats(song, SongTiming::of(song), copy);
    ASSERT_EQ(copy.size(), 4U);
    EXPECT_EQ(copy[2].time, 6.25);
    EXPECT_EQ(copy[3].time, 7.25);
}

// A song with a steady beat, onsets on eighths of varying strength and
// brightness, a melody line and a loud middle.
core::SongAnalysis busy_song() {
    // Values come from index arithmetic and not from random numbers, so two calls give equal
    // songs. The check that generation is deterministic depends on that.
    core::SongAnalysis song;
    song.bpm = 128.0;
    const double beat = 60.0 / 128.0;
    song.duration_s = 64.0;
    for (double t = 0.2; t < song.duration_s; t += beat) {
        song.beats.push_back(t);
    }
    for (std::size_t i = 0; i < song.beats.size() * 2; ++i) {
        // Onsets fall on half beats from the first beat at 0.2. The remainders by 9 and 10 spread
        // strength over 0.1 to 0.9 and brightness over 0.05 to 0.95, with cycles of different
        // length so that the two don't move together.
        const double t = 0.2 + beat / 2 * static_cast<double>(i);
        if (t >= song.duration_s) {
            break;
        }
        song.onsets.push_back({t, 0.1F + 0.1F * static_cast<float>((i * 7) % 9),
                               0.05F + 0.1F * static_cast<float>((i * 3) % 10)});
    }
    for (std::size_t i = 0; i < 60; ++i) {
        // Melody notes start every two beats and last one, two or three beats, so some end early,
        // some touch the next note and some overlap it.
        const double t = 0.2 + 2 * beat * static_cast<double>(i);
        song.melody.push_back({t, t + beat * (1 + static_cast<double>(i % 3)),
                               static_cast<float>(55 + (i * 5) % 17),
                               0.2F + 0.1F * static_cast<float>(i % 7)});
    }
    song.energy_hop_s = 0.05;
    for (int i = 0; i < 1280; ++i) {
        // Frames 501 to 799 are loud, that is from 25.05 s to 40 s. FillsTheSongBlock takes its
        // preview start from the first of them.
        song.energy.push_back(i > 500 && i < 800 ? 1.0F : 0.25F);
    }
    // Beats 8 to 24 are copied onto beats 40 to 56, well inside the song's beats, so the repeat
    // step has real work to do.
    song.repeats = {{8, 40, 16, 0.9F}};
    return song;
}

TEST(GenerateChart, MakesFourNestedValidDifficulties) {
    const auto chart = generate_chart(busy_song(), {"Busy", "Band", "busy.wav"});
    ASSERT_EQ(chart.charts.size(), 4U);
    // Issues of whatever severity fail here, while the damaged inputs further down are allowed
    // anything short of an error.
    const auto issues = chart.validate();
    for (const auto& issue : issues) {
        ADD_FAILURE() << issue.display();
    }
    std::vector<std::set<double>> times;
    for (std::size_t i = 0; i < 4; ++i) {
        const ChartDef& def = chart.charts[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(def.difficulty, core::all_difficulties[i]);
        EXPECT_EQ(def.lanes, 5);
        EXPECT_FALSE(def.notes.empty());
        std::set<double> t;
        for (const auto& n : def.notes) {
            // A set drops the repeated times of chords, so what is compared below are instants and
            // not notes.
            t.insert(n.time);
        }
        times.push_back(t);
    }
    for (std::size_t i = 0; i + 1 < 4; ++i) {
        // An easier chart may use just the instants of the next harder one. The times are compared
        // exactly, so a difficulty has to pass them on unchanged and not compute them again.
        EXPECT_TRUE(std::includes(times[i + 1].begin(), times[i + 1].end(), times[i].begin(),
                                  times[i].end()));
        EXPECT_LE(times[i].size(), times[i + 1].size());
    }
    // Easy: lanes 0 to 2, one note per instant, no hammer-ons.
    const ChartDef& easy = chart.charts[0];
    // As many different times as notes means that no two notes share an instant.
    EXPECT_EQ(times[0].size(), easy.notes.size());
    for (const auto& n : easy.notes) {
        EXPECT_LE(n.lane, 2);
        EXPECT_FALSE(n.hopo);
    }
    EXPECT_FALSE(chart.charts[3].phrases.empty());
    // Deterministic.
    EXPECT_EQ(chart.to_json_compact(),
              generate_chart(busy_song(), {"Busy", "Band", "busy.wav"}).to_json_compact());
}

TEST(GenerateChart, FillsTheSongBlock) {
    core::SongAnalysis song = busy_song();
    const auto chart = generate_chart(song, {"Title", "Artist", "a.wav"});
    EXPECT_EQ(chart.format_version, 1U);
    EXPECT_EQ(chart.song.title, "Title");
    EXPECT_EQ(chart.song.artist, "Artist");
    EXPECT_EQ(chart.song.audio, "a.wav");
    EXPECT_EQ(chart.song.bpm, 128.0);
    // The offset is the first beat, not 0 and not the first strong onset.
    EXPECT_EQ(chart.song.offset_s, 0.2);
    EXPECT_EQ(chart.song.duration_s, 64.0);
    EXPECT_FALSE(chart.song.genre);
    EXPECT_FALSE(chart.provenance);
    EXPECT_FALSE(chart.audio_trim);
    EXPECT_FALSE(chart.rules);
    ASSERT_TRUE(chart.grid);
    EXPECT_EQ(chart.grid->beats.size(), song.beats.size());
    // The loudest ten seconds (200 frames) start with the loud middle.
    ASSERT_TRUE(chart.song.preview_start_s);
    // A window of 200 frames lies wholly inside the loud part for starts from 501 to 600, and the
    // earliest of these wins.
    EXPECT_DOUBLE_EQ(*chart.song.preview_start_s, 501 * 0.05);
}

TEST(GenerateChart, ClampsTempoAndOffset) {
    struct Case {
        double bpm;
        std::vector<double> beats;
        double want_bpm;
        double want_offset;
    };
    // The limits are 20 to 400 per minute for the tempo and -59 to 59 s for the offset. A tempo
    // that isn't a number ends at the lower limit; a plain clamp would pass NaN on, because
    // comparisons with it are false.
    const std::vector<Case> cases{
        {10.0, {}, 20.0, 0.0},
        {500.0, {75.0, 75.5}, 400.0, 59.0},
        {120.0, {-80.0, -79.5}, 120.0, -59.0},
        {0.0, {}, 20.0, 0.0},
        {nan, {}, 20.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bpm);
        core::SongAnalysis song = plain_song(90.0);
        song.bpm = c.bpm;
        song.beats = c.beats;
        const auto chart = generate_chart(song, {});
        EXPECT_EQ(chart.song.bpm, c.want_bpm);
        EXPECT_EQ(chart.song.offset_s, c.want_offset);
        // The grid follows from the beats being there, even where the offset taken from them was
        // clamped.
        EXPECT_EQ(chart.grid.has_value(), !c.beats.empty());
    }
}

TEST(GenerateChart, SnapsByTheUnclampedTempoFromZeroWithoutBeats) {
    struct Case {
        double bpm;
        double onset;
        double want;
    };
    // At 10 per minute the ladder's steps are 6, 3, 1.5 and 0.75 s: 0.39 s
    // fits none; the clamped 20 per minute would have snapped it to 0.375.
    // At 120 per minute the quarter-beat steps run from 0, not from any first beat.
    for (const Case c : {Case{10.0, 0.39, 0.39}, Case{20.0, 0.39, 0.375}, Case{120.0, 1.02, 1.0},
                         Case{120.0, 1.08, 1.125}}) {
        SCOPED_TRACE(c.bpm);
        core::SongAnalysis song = plain_song(30.0);
        song.bpm = c.bpm;
        // One strong onset with nothing near it survives on the four difficulties, so the loop
        // below can ask each for exactly one note.
        song.onsets = {{c.onset, 0.9F, 0.5F}};
        const auto chart = generate_chart(song, {"T", "A", "a.wav"});
        EXPECT_EQ(chart.song.offset_s, 0.0);
        EXPECT_FALSE(chart.grid);
        for (const auto& def : chart.charts) {
            ASSERT_EQ(def.notes.size(), 1U);
            // At 20 per minute the beat is 3 s and its eighth 0.375 s, which is 0.015 s from the
            // onset. At 120, 1.08 goes to the quarter step at 1.125, although the eighth at 1.0625
            // is closer.
            EXPECT_EQ(def.notes[0].time, c.want);
        }
    }
}

TEST(GenerateChart, ChoosesThePreviewFromTheEnvelope) {
    struct Case {
        std::string name;
        std::vector<float> energy;
        double hop;
        std::optional<double> want;
    };
    std::vector<float> late_peak(400, 0.25F);
    std::fill(late_peak.begin() + 250, late_peak.begin() + 300, 1.0F);
    // The levels 0.25 and 1.0 and their sums are exact in binary, so the two loud windows tie
    // exactly and the earlier one is taken by rule, not through rounding.
    std::vector<float> twin_peaks(400, 0.25F);
    std::fill(twin_peaks.begin() + 100, twin_peaks.begin() + 200, 1.0F);
    std::fill(twin_peaks.begin() + 300, twin_peaks.begin() + 400, 1.0F);
    const std::vector<Case> cases{
        {"no envelope", {}, 0.1, std::nullopt},
        {"no hop", {1.0F}, 0.0, std::nullopt},
        {"shorter than ten seconds", std::vector<float>(100, 1.0F), 0.1, 0.0},
        // A window of 100 frames: every start from 200 to 250 covers the peak.
        {"the loudest window, earliest", late_peak, 0.1, 20.0},
        {"the earlier of two equal windows", twin_peaks, 0.1, 10.0},
    };
    // In the 100-frame case the envelope is exactly as long as the window, so 0 is the one
    // possible start.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SongAnalysis song = plain_song(40.0);
        song.energy = c.energy;
        song.energy_hop_s = c.hop;
        const auto got = generate_chart(song, {}).song.preview_start_s;
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.want);
        }
    }
}

TEST(GenerateChart, NeverFailsOnAnEmptyOrDamagedAnalysis) {
    struct Case {
        std::string name;
        double bpm;
        bool keep_beats;
    };
    const std::vector<Case> cases{
        {"empty", 120.0, false},
        {"no beats", 128.0, false},
        {"tempo 0", 0.0, true},
        {"infinite tempo", std::numeric_limits<double>::infinity(), false},
        {"tempo 10^12", 1e12, false},
        {"tempo 10^12 with beats", 1e12, true},
        {"tempo not a number", nan, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name itself selects the default-constructed analysis, here and in the check at
        // the end of the loop, so renaming that case changes what is tested.
        core::SongAnalysis song = c.name == "empty" ? core::SongAnalysis{} : busy_song();
        song.bpm = c.bpm;
        if (!c.keep_beats) {
            song.beats.clear();
            // Repeats refer to beats by index and mean nothing once the beats are gone.
            song.repeats.clear();
        }
        const auto chart = generate_chart(song, {"T", "A", "a.wav"});
        ASSERT_EQ(chart.charts.size(), 4U);
        for (const auto& issue : chart.validate()) {
            // Lesser issues are accepted, since a chart made from a damaged analysis may well look
            // odd; it just has to be free of errors.
            EXPECT_NE(issue.severity, Severity::Error) << issue.display();
        }
        if (c.name == "empty") {
            // Even without notes the four difficulties are present with five lanes each, so
            // whoever reads the chart finds the same structure.
            for (const auto& def : chart.charts) {
                EXPECT_EQ(def.lanes, 5);
                EXPECT_TRUE(def.notes.empty());
                EXPECT_TRUE(def.phrases.empty());
            }
            EXPECT_FALSE(chart.grid);
            EXPECT_FALSE(chart.song.preview_start_s);
        }
    }
}

} // namespace
} // namespace tavelark::chart

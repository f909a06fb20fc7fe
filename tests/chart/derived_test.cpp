/*
 * Checks the steps that turn master notes into the notes of one difficulty and then place phrases
 * over them. place_derived_notes takes a song, its timing, a difficulty's profile and the master
 * notes; the tests look at its lane folding, sustain trimming, hammer-ons, chords and removal of
 * doubles one at a time. place_phrases works on finished notes and a bar layout taken from
 * downbeats, beats or the bare tempo. Most inputs use a plain song at 120 per minute, so expected
 * times can be worked out by hand from a beat of 0.5 s.
 */
#include "chart/generate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

using core::Difficulty;

// 120 per minute without beats: the local beat is 0.5 s everywhere and the
// release a sixth of it.
core::SongAnalysis plain_song(double duration_s = 30.0) {
    core::SongAnalysis a;
    a.bpm = 120.0;
    a.duration_s = duration_s;
    return a;
}

// The parameters are ordered by how often tests set them, which differs from MasterNote's own
// order, where sustain and strength come before the lane.
MasterNote note(double time, std::int32_t lane, float strength = 0.5F, double sustain = 0.0,
                bool melodic = false) {
    return MasterNote{time, sustain, strength, lane, melodic};
}

std::vector<int> lanes_of(const std::vector<ChartNote>& notes) {
    std::vector<int> out;
    for (const auto& n : notes) {
        out.push_back(n.lane);
    }
    return out;
}

TEST(ChartNotes, FoldTheMasterLanesOntoTheDifficultysLanes) {
    std::vector<MasterNote> master;
    // One second between notes keeps spacing rules out of the picture, so the five notes survive
    // on the four difficulties.
    for (int lane = 0; lane < 5; ++lane) {
        master.push_back(note(1.0 + lane, lane));
    }
    struct Case {
        Difficulty d;
        std::vector<int> want;
    };
    // The wanted lanes agree with lane × top lane / 4, halves rounded up. On Easy the top lane is
    // 2, so lane 1 gives 0.5 and goes to 1, and lane 3 gives 1.5 and goes to 2.
    const std::vector<Case> cases{
        {Difficulty::Easy, {0, 1, 1, 2, 2}},
        {Difficulty::Medium, {0, 1, 2, 2, 3}},
        {Difficulty::Hard, {0, 1, 2, 3, 4}},
        {Difficulty::Expert, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::name(c.d));
        EXPECT_EQ(lanes_of(place_derived_notes(plain_song(), SongTiming::of(plain_song()),
                                               profile_of(c.d), master)),
                  c.want);
    }
}

TEST(ChartNotes, TrimSustainsToEndBeforeTheNextNote) {
    // A sixth of the 0.5 s beat, about 0.083 s, is the silence kept before the next note.
    const double release = 0.5 / 6.0;
    struct Case {
        std::string name;
        double sustain;
        bool melodic;
        double gap;
        double want;
    };
    // With a gap of 0.3 s a melodic note has about 0.217 s left, which is dropped to 0; with 0.4 s
    // it has about 0.317 s, which is kept. A note that isn't melodic loses its sustain at that
    // same 0.4 s gap. A sustain that already ends early enough stays as it is.
    const std::vector<Case> cases{
        {"melodic, too little left", 1.0, true, 0.3, 0.0},
        {"melodic, close but enough left", 1.0, true, 0.4, 0.4 - release},
        {"not melodic, next too close", 1.0, false, 0.4, 0.0},
        {"not melodic, room to ring", 1.0, false, 2.0, 1.0},
        {"cut to the gap", 3.0, false, 2.0, 2.0 - release},
        {"no master sustain", 0.0, true, 2.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second note is there to close the gap; the sustain under test belongs to the first.
        const std::vector<MasterNote> master{note(1.0, 1, 0.5F, c.sustain, c.melodic),
                                             note(1.0 + c.gap, 3)};
        const auto notes = place_derived_notes(plain_song(), SongTiming::of(plain_song()),
                                               profile_of(Difficulty::Hard), master);
        ASSERT_EQ(notes.size(), 2U);
        EXPECT_DOUBLE_EQ(notes[0].len, c.want);
    }
    // The last note's gap runs to the end of the song.
    const auto last =
        place_derived_notes(plain_song(2.0), SongTiming::of(plain_song(2.0)),
                            profile_of(Difficulty::Hard), {note(1.0, 1, 0.5F, 3.0, true)});
    // The song ends at 2.0, one second after the note, so the 3 s sustain is cut to that second
    // less the release.
    EXPECT_DOUBLE_EQ(last.at(0).len, 1.0 - release);
}

TEST(ChartNotes, MarkHammerOnsOnlyWhereTheDifficultyAllowsThem) {
    // The gaps are 0.2, 0.2 and 0.4 s, and the lanes change at the second and fourth notes. So
    // just the second note is both close to its predecessor and on another lane.
    const std::vector<MasterNote> master{note(1.0, 1), note(1.2, 3), note(1.4, 3), note(1.8, 1)};
    struct Case {
        Difficulty d;
        std::vector<bool> want;
    };
    const std::vector<Case> cases{
        // The first note never; the same lane never; 0.4 s is beyond Hard's 0.26.
        {Difficulty::Hard, {false, true, false, false}},
        {Difficulty::Expert, {false, true, false, false}},
        {Difficulty::Medium, {false, false, false, false}},
        {Difficulty::Easy, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::name(c.d));
        const auto notes = place_derived_notes(plain_song(), SongTiming::of(plain_song()),
                                               profile_of(c.d), master);
        std::vector<bool> hopo;
        for (const auto& n : notes) {
            hopo.push_back(n.hopo);
        }
        EXPECT_EQ(hopo, c.want);
    }
}

TEST(ChartNotes, MakeChordsOfTheStrongestIsolatedNotes) {
    // Twenty notes a second apart, strengths all different: on Expert
    // (share 0.12: c = 3; triple share 0.03: c = 1) the strongest becomes a
    // chord of three, the next two chords of two.
    std::vector<MasterNote> master;
    // 3 and 20 share no factor, so i × 3 mod 20 takes each value from 0 to 19 once and no two
    // strengths tie. A tie would leave the choice of chords to the sort order.
    for (int i = 0; i < 20; ++i) {
        master.push_back(note(1.0 + i, 0, 0.1F + 0.04F * static_cast<float>((i * 3) % 20)));
    }
    const auto notes = place_derived_notes(plain_song(), SongTiming::of(plain_song()),
                                           profile_of(Difficulty::Expert), master);
    std::map<double, int> sizes;
    for (const auto& n : notes) {
        // Chord notes carry exactly the same time as their root, so counting by time gives the
        // chord's size.
        ++sizes[n.time];
        EXPECT_FALSE(n.hopo);
    }
    ASSERT_EQ(sizes.size(), 20U);
    // (i × 3) mod 20 is 19 for i = 13, 18 for i = 6, 17 for i = 19.
    for (const auto& [time, size] : sizes) {
        const int i = static_cast<int>(time) - 1;
        SCOPED_TRACE(i);
        EXPECT_EQ(size, i == 13 ? 3 : (i == 6 || i == 19) ? 2 : 1);
    }
    // Hard (share 0.08: c = 2, no chord above two notes), Easy never.
    const auto hard = place_derived_notes(plain_song(), SongTiming::of(plain_song()),
                                          profile_of(Difficulty::Hard), master);
    // Shares are rounded up: 20 × 0.08 = 1.6 makes two chords, each adding one note to the twenty.
    EXPECT_EQ(hard.size(), 22U);
    const auto easy = place_derived_notes(plain_song(), SongTiming::of(plain_song()),
                                          profile_of(Difficulty::Easy), master);
    EXPECT_EQ(easy.size(), 20U);
}

TEST(ChartNotes, SpreadChordsUpwardThenDownward) {
    struct Case {
        std::int32_t lane;
        std::vector<int> want;
    };
    // The added notes lie one and two lanes above the root, and where a step would leave the five
    // lanes it goes down by the same distance instead. From lane 3 the first step reaches 4, and
    // the second would reach 5, so it lands on 1 and lane 2 stays free.
    for (const Case& c : {Case{0, {0, 1, 2}}, Case{4, {2, 3, 4}}, Case{3, {1, 3, 4}}}) {
        SCOPED_TRACE(c.lane);
        // The weak notes two seconds away on both sides make the middle note the strongest and
        // leave it room. With three notes, 3 × 0.03 still rounds up to one chord of three.
        const std::vector<MasterNote> master{note(1.0, 2, 0.1F), note(3.0, c.lane, 1.0F),
                                             note(5.0, 2, 0.1F)};
        const auto notes = place_derived_notes(plain_song(), SongTiming::of(plain_song()),
                                               profile_of(Difficulty::Expert), master);
        std::vector<int> chord;
        for (const auto& n : notes) {
            if (n.time == 3.0) {
                chord.push_back(n.lane);
            }
        }
        EXPECT_EQ(chord, c.want);
    }
}

TEST(ChartNotes, KeepSustainedOrCrowdedNotesSingle) {
    struct Case {
        std::string name;
        std::vector<MasterNote> master;
    };
    // In each case the middle note is the strongest and would be the first choice for a chord. A
    // total of three notes shows that nothing was added, to it or to a weaker neighbour.
    const std::vector<Case> cases{
        {"sustained", {note(1.0, 2, 0.1F), note(3.0, 1, 1.0F, 1.0, true), note(5.0, 2, 0.1F)}},
        // Expert's spacing is 0.1: a chord needs 0.2 s before it.
        {"crowded", {note(1.0, 2, 0.1F), note(1.19, 1, 1.0F), note(5.0, 2, 0.1F)}},
        {"next too close", {note(1.0, 2, 0.1F), note(3.0, 1, 1.0F), note(3.14, 2, 0.1F)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(place_derived_notes(plain_song(), SongTiming::of(plain_song()),
                                      profile_of(Difficulty::Expert), c.master)
                      .size(),
                  3U);
    }
}

TEST(ChartNotes, KeepOneNoteOfTwoOnTheSameLaneAtTheSameTime) {
    const std::vector<MasterNote> master{note(1.0, 4), note(1.0, 3), note(2.0, 0)};
    // Easy folds lanes 3 and 4 onto lane 2.
    const auto notes = place_derived_notes(plain_song(), SongTiming::of(plain_song()),
                                           profile_of(Difficulty::Easy), master);
    ASSERT_EQ(notes.size(), 2U);
    EXPECT_EQ(notes[0].time, 1.0);
    EXPECT_EQ(notes[0].lane, 2);
    // Times 1e-10 apart count as the same instant. The result is ordered by time and then lane,
    // and of the two notes on lane 3 the one with length 0.0 stays, not the longer one.
    std::vector<ChartNote> crowded{{2.0, 1, 0.0, false},
                                   {1.0, 3, 0.0, false},
                                   {1.0 + 1e-10, 3, 0.5, false},
                                   {1.0, 0, 0.0, false}};
    dedupe_same_lane(crowded);
    ASSERT_EQ(crowded.size(), 3U);
    EXPECT_EQ(lanes_of(crowded), (std::vector<int>{0, 3, 1}));
    EXPECT_EQ(crowded[1].len, 0.0);
}

std::vector<ChartNote> singles(const std::vector<double>& times) {
    std::vector<ChartNote> out;
    for (const double t : times) {
        out.push_back({t, 0, 0.0, false});
    }
    return out;
}

TEST(Phrases, CoverTwoBarsEveryEightBarsWhereTheyHoldMoreThanThreeNotes) {
    // 120 per minute without beats: bars of 2 s from 0, fifteen of them in
    // 30 s; the only phrase place is bars 8 to 10, 16 s to 20 s.
    struct Case {
        std::string name;
        std::vector<ChartNote> notes;
        std::size_t phrases;
    };
    // Three of these notes share one time, so the case passes only if single notes are counted and
    // not instants.
    std::vector<ChartNote> chord_and_one = singles({17.0, 17.0, 17.0, 20.0});
    chord_and_one[1].lane = 1;
    chord_and_one[2].lane = 2;
    // In the first case the note at 21.0 lies past the phrase's end at 20.0, which leaves three.
    // In the second the notes at 16.0 and 20.0 sit exactly on the ends and are both needed to
    // reach four.
    const std::vector<Case> cases{
        {"three notes", singles({16.0, 18.0, 20.0, 21.0}), 0},
        {"four notes, both ends included", singles({16.0, 17.0, 18.0, 20.0}), 1},
        {"a chord of three and one more", chord_and_one, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto phrases =
            place_phrases(plain_song(30.0), SongTiming::of(plain_song(30.0)), c.notes);
        ASSERT_EQ(phrases.size(), c.phrases);
        if (c.phrases == 1) {
            EXPECT_EQ(phrases[0].start, 16.0);
            EXPECT_EQ(phrases[0].end, 20.0);
        }
    }
    // Eleven bar starts at least: 21 s holds ten bars.
    EXPECT_TRUE(place_phrases(plain_song(21.0), SongTiming::of(plain_song(21.0)),
                              singles({16.0, 17.0, 18.0, 19.0}))
                    .empty());
    // 22 s holds eleven whole bars of 2 s. The phrase would end at 20 s in both songs, so the
    // number of bars decides here, not the end of the phrase.
    EXPECT_EQ(place_phrases(plain_song(22.0), SongTiming::of(plain_song(22.0)),
                            singles({16.0, 17.0, 18.0, 19.0}))
                  .size(),
              1U);
    EXPECT_TRUE(place_phrases(plain_song(30.0), SongTiming::of(plain_song(30.0)), {}).empty());
}

TEST(Phrases, FollowTheBeatGridWhenThereIsOne) {
    // Beats every half second from 1 s: bars start at 1, 3, 5, ...
    core::SongAnalysis song = plain_song(60.0);
    for (int i = 0; i < 100; ++i) {
        song.beats.push_back(1.0 + 0.5 * i);
    }
    // With bars of 2 s from 1 s, bar 8 starts at 17 s and bar 10 at 21 s; eight bars later the
    // next phrase runs from 33 s to 37 s. The first holds four of these notes and the second five.
    const auto notes = singles({17.0, 17.5, 19.0, 21.0, 33.0, 34.0, 35.0, 36.0, 37.0});
    const auto phrases = place_phrases(song, SongTiming::of(song), notes);
    ASSERT_EQ(phrases.size(), 2U);
    EXPECT_EQ(phrases[0].start, 17.0);
    EXPECT_EQ(phrases[0].end, 21.0);
    EXPECT_EQ(phrases[1].start, 33.0);
    EXPECT_EQ(phrases[1].end, 37.0);

    // The walk stops at the first phrase whose end bar lies at or after the
    // song's end, even where the grid goes on.
    song.duration_s = 37.0;
    // The second phrase ends at 37 s, exactly the song's end, and is left out; the first ends at
    // 21 s and stays.
    EXPECT_EQ(place_phrases(song, SongTiming::of(song), notes).size(), 1U);

    // Downbeats set the bars.
    song.duration_s = 60.0;
    song.downbeats.clear();
    for (int i = 0; i < 20; ++i) {
        // These downbeats fall between the bar starts counted from the beats. Bar 8 moves from 17
        // s to 18 s, and the notes are chosen so that 17 s to 21 s would hold just three of them.
        song.downbeats.push_back(2.0 + 2.0 * i);
    }
    const auto by_downbeats =
        place_phrases(song, SongTiming::of(song), singles({18.0, 19.0, 20.0, 22.0}));
    ASSERT_EQ(by_downbeats.size(), 1U);
    EXPECT_EQ(by_downbeats[0].start, 18.0);

    // Without a usable grid the bars start at 0, whatever the first beat.
    song.beats = {1.0};
    song.downbeats.clear();
    // A single beat gives no interval, so the bars are 2 s long by tempo. Counted from the beat at
    // 1.0, the phrase would have started at 17 s.
    const auto fallback =
        place_phrases(song, SongTiming::of(song), singles({16.0, 17.0, 18.0, 20.0}));
    ASSERT_EQ(fallback.size(), 1U);
    EXPECT_EQ(fallback[0].start, 16.0);
}

TEST(Phrases, StayProportionalToTheSongAtAnyTempo) {
    // Without a grid, 10^12 per minute would lay 10^11 bars over a minute.
    core::SongAnalysis song = plain_song(60.0);
    song.bpm = 1e12;
    EXPECT_TRUE(
        place_phrases(song, SongTiming::of(song), singles({16.0, 17.0, 18.0, 20.0})).empty());
    // At 400 per minute, bars of 0.6 s: bars 8 to 10 run from 4.8 s to 6 s.
    song.bpm = 400.0;
    const auto phrases = place_phrases(song, SongTiming::of(song), singles({4.8, 5.0, 5.5, 6.0}));
    ASSERT_EQ(phrases.size(), 1U);
    EXPECT_DOUBLE_EQ(phrases[0].start, 4.8);
    // An infinite tempo makes bars of length zero, and a walk in such steps would never move
    // forward.
    song.bpm = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(place_phrases(song, SongTiming::of(song), singles({1.0})).empty());
}

} // namespace
} // namespace tavelark::chart

#include "chart/escalation.hpp"
#include "chart/generate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tavelark::chart {
namespace {

using core::Difficulty;

// 60 per minute: beats of 1 s, bars of 4 s from 0; one energy frame per
// second, so every bar averages exactly its own four frames.
core::SongAnalysis bars_of(const std::vector<float>& bar_energy) {
    core::SongAnalysis a;
    a.bpm = 60.0;
    a.energy_hop_s = 1.0;
    for (const float e : bar_energy) {
        a.energy.insert(a.energy.end(), 4, e);
    }
    a.duration_s = 4.0 * static_cast<double>(bar_energy.size());
    return a;
}

std::vector<float> quiet_with_loud(std::size_t bars, const std::vector<std::size_t>& loud) {
    std::vector<float> e(bars, 0.1F);
    for (const std::size_t b : loud) {
        e[b] = 1.0F;
    }
    return e;
}

// The hot bars of `song` counted from `first_beat`.
std::vector<bool> hot_bars(const core::SongAnalysis& song, double first_beat) {
    SongTiming timing = SongTiming::of(song);
    timing.first_beat = first_beat;
    return hot_bar_flags(song, timing);
}

std::vector<std::size_t> hot_indices(const std::vector<bool>& flags) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i]) {
            out.push_back(i);
        }
    }
    return out;
}

TEST(HotBars, AreLoudSectionsOfAtLeastFourBarsWithSingleGapsBridged) {
    struct Case {
        std::string name;
        std::vector<std::size_t> loud;
        std::vector<std::size_t> want;
    };
    const std::vector<Case> cases{
        {"three loud bars are no section", {5, 6, 7}, {}},
        {"four loud bars are", {5, 6, 7, 8}, {5, 6, 7, 8}},
        {"a single quiet bar is bridged", {2, 3, 4, 5, 7, 8, 9, 10}, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"two quiet bars are not", {2, 3, 4, 5, 8, 9, 10, 11}, {2, 3, 4, 5, 8, 9, 10, 11}},
        {"short pieces only count once bridged", {2, 3, 5, 6}, {2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto flags = hot_bars(bars_of(quiet_with_loud(20, c.loud)), 0.0);
        ASSERT_EQ(flags.size(), 20U);
        EXPECT_EQ(hot_indices(flags), c.want);
    }
}

TEST(HotBars, AreNoneWhenTooMuchOfTheSongIsLoud) {
    // Equal bars pass every threshold: more than 55 % hot at each attempt.
    const auto equal = hot_bars(bars_of(std::vector<float>(12, 0.5F)), 0.0);
    EXPECT_EQ(equal, std::vector<bool>(12, false));
    // Twelve loud bars of twenty are too many at 70 % and 80 %; at 90 % the
    // threshold is still a loud bar.
    std::vector<std::size_t> loud(12);
    for (std::size_t i = 0; i < loud.size(); ++i) {
        loud[i] = i + 4;
    }
    EXPECT_EQ(hot_indices(hot_bars(bars_of(quiet_with_loud(20, loud)), 0.0)),
              std::vector<std::size_t>{});
}

TEST(HotBars, NeedATempoAndAnEnvelope) {
    auto a = bars_of(quiet_with_loud(20, {5, 6, 7, 8}));
    struct Case {
        std::string name;
        std::function<void(core::SongAnalysis&)> damage;
    };
    const std::vector<Case> cases{
        {"no envelope", [](core::SongAnalysis& x) { x.energy.clear(); }},
        {"no hop", [](core::SongAnalysis& x) { x.energy_hop_s = 0.0; }},
        {"infinite tempo",
         [](core::SongAnalysis& x) { x.bpm = std::numeric_limits<double>::infinity(); }},
        {"first beat after the end", [](core::SongAnalysis& x) { x.duration_s = -1.0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto damaged = a;
        c.damage(damaged);
        EXPECT_TRUE(hot_bars(damaged, 0.0).empty());
    }
    // Bars are counted from the first beat: a bar later the same section is
    // one bar earlier.
    EXPECT_EQ(hot_indices(hot_bars(a, 4.0)), (std::vector<std::size_t>{4, 5, 6, 7}));
}

TEST(HotBars, StayProportionalToTheSongAtAnyTempo) {
    // A damaged tempo of 10^12 per minute would make 10^11 bars of this
    // one-minute song; the flags stop at the 100 bars it holds at 400 per
    // minute, the fastest tempo a chart may carry.
    auto a = bars_of(quiet_with_loud(15, {5, 6, 7, 8}));
    EXPECT_EQ(max_bars_in(60.0), 100U);
    a.bpm = 1e12;
    EXPECT_EQ(hot_bars(a, 0.0), std::vector<bool>(100, false));
    a.bpm = 401.0;
    EXPECT_EQ(hot_bars(a, 0.0).size(), 100U);
    // At 400 per minute every bar is there, and the loud bars are found.
    a.bpm = 400.0;
    const auto flags = hot_bars(a, 0.0);
    ASSERT_EQ(flags.size(), 100U);
    EXPECT_EQ(hot_indices(flags).front(), 34U);
    EXPECT_EQ(hot_indices(flags).back(), 59U);

    // From the earliest first beat a chart's grid may carry, -60 s, the song
    // spans two minutes: 200 bars at 400 per minute. A damaged first beat
    // before that is bounded the same way (its bars all lie before the song).
    EXPECT_EQ(hot_bars(a, -60.0).size(), 200U);
    for (const double first_beat : {-1e12, -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(first_beat);
        EXPECT_EQ(hot_bars(a, first_beat), std::vector<bool>(200, false));
    }
}

// The reduction of `notes` to `target` with the song's own timing.
std::vector<MasterNote> reduce(const std::vector<MasterNote>& notes, Difficulty target,
                               const core::SongAnalysis& song) {
    return reduction_chain(notes, target, song, SongTiming::of(song));
}

MasterNote note_at(double time, float strength = 0.5F, std::int32_t lane = 2) {
    return MasterNote{time, 0.0, strength, lane, false};
}

std::vector<double> times_of(const std::vector<MasterNote>& notes) {
    std::vector<double> out;
    for (const auto& n : notes) {
        out.push_back(n.time);
    }
    return out;
}

// 120 per minute, no envelope: every level has the single budget
// max(round(beats × target), 1).
core::SongAnalysis plain_song(double duration_s) {
    core::SongAnalysis a;
    a.bpm = 120.0;
    a.duration_s = duration_s;
    return a;
}

TEST(ReductionChain, ThinsOverlongRunsKeepingTheirEnds) {
    struct Case {
        std::size_t run;
        std::size_t want;
    };
    // Expert keeps runs of up to 24 notes whole.
    for (const Case c : {Case{30, 16}, Case{24, 24}, Case{25, 13}}) {
        SCOPED_TRACE(c.run);
        std::vector<MasterNote> notes;
        for (std::size_t i = 0; i < c.run; ++i) {
            notes.push_back(note_at(1.0 + 0.12 * static_cast<double>(i)));
        }
        const auto kept = reduce(notes, Difficulty::Expert, plain_song(20.0));
        ASSERT_EQ(kept.size(), c.want);
        EXPECT_EQ(kept.front(), notes.front());
        EXPECT_EQ(kept.back(), notes.back());
        if (c.run == 30) {
            // The 2nd, 4th, ..., 28th notes go.
            for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
                EXPECT_EQ(kept[i], notes[2 * i]);
            }
        }
    }
}

TEST(ReductionChain, KeepsTheStrongestNotesWithinTheBudget) {
    // 4 s at 120 per minute is 8 beats: Expert's budget is round(17.6) = 18.
    std::vector<MasterNote> notes;
    for (int i = 0; i < 20; ++i) {
        notes.push_back(note_at(0.1 + 0.19 * i, 0.06F + 0.01F * static_cast<float>((i * 7) % 20)));
    }
    const auto kept = reduce(notes, Difficulty::Expert, plain_song(4.0));
    ASSERT_EQ(kept.size(), 18U);
    // The two weakest ((i × 7) mod 20 = 0 and 1: i = 0 and 3) are the ones left out.
    std::vector<MasterNote> want = notes;
    want.erase(want.begin() + 3);
    want.erase(want.begin());
    EXPECT_EQ(kept, want);
}

TEST(ReductionChain, KeepsOneNoteOfAVeryShortSongAtEveryLevelTheEarlierOnATie) {
    // A quarter of a second is half a beat: every budget rounds up to 1.
    const std::vector<MasterNote> notes{note_at(0.05), note_at(0.2)};
    for (const Difficulty d : core::all_difficulties) {
        SCOPED_TRACE(core::name(d));
        EXPECT_EQ(reduce(notes, d, plain_song(0.25)), std::vector<MasterNote>{notes.front()});
    }
}

TEST(ReductionChain, DropsWeakNotesAndKeepsTheLevelsSpacing) {
    const std::vector<MasterNote> notes{note_at(1.0, 0.9F), note_at(1.2, 0.5F), note_at(1.3, 0.15F),
                                        note_at(3.0, 0.1F)};
    struct Case {
        Difficulty target;
        std::vector<double> want;
    };
    const std::vector<Case> cases{
        {Difficulty::Expert, {1.0, 1.2, 1.3, 3.0}},
        {Difficulty::Hard, {1.0, 1.2, 3.0}}, // 1.3 is 0.1 s after 1.2 (spacing 0.16)
        {Difficulty::Medium, {1.0}},         // 3.0 under the floor 0.12; 1.2 within 0.28 s
        {Difficulty::Easy, {1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::name(c.target));
        EXPECT_EQ(times_of(reduce(notes, c.target, plain_song(20.0))), c.want);
    }
}

TEST(ReductionChain, KeepsTheNextHarderDensityInHotBars) {
    // Twenty bars of 4 s with bars 8 to 11 loud, a note every half second.
    const auto song = bars_of(quiet_with_loud(20, {8, 9, 10, 11}));
    std::vector<MasterNote> notes;
    for (int i = 0; i < 160; ++i) {
        notes.push_back(note_at(0.5 * i));
    }
    auto count_in_hot = [](const std::vector<MasterNote>& kept) {
        return std::count_if(kept.begin(), kept.end(),
                             [](const MasterNote& n) { return n.time >= 32.0 && n.time < 48.0; });
    };
    struct Case {
        Difficulty target;
        long hot;
        long cold;
    };
    // Hot budgets: the previous level's target over the 16 hot beats
    // (Expert: the master line's own 2 per beat, raised to its target 2.2);
    // cold budgets: the level's target over the other 64 beats.
    const std::vector<Case> cases{
        {Difficulty::Expert, 32, 128}, // budgets 35 and 141: everything
        {Difficulty::Hard, 32, 83},    // 35 and round(1.3 × 64)
        {Difficulty::Medium, 21, 45},  // round(1.3 × 16) and round(0.7 × 64)
        {Difficulty::Easy, 11, 22},    // round(0.7 × 16) and round(0.35 × 64)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::name(c.target));
        const auto kept = reduce(notes, c.target, song);
        const long hot = count_in_hot(kept);
        EXPECT_EQ(hot, c.hot);
        EXPECT_EQ(static_cast<long>(kept.size()) - hot, c.cold);
    }
}

TEST(ReductionChain, NestsEachDifficultyInTheHarderOnes) {
    auto song = bars_of(quiet_with_loud(16, {4, 5, 6, 7, 8}));
    std::vector<MasterNote> notes;
    for (int i = 0; i < 400; ++i) {
        const double t = 0.16 * i + 0.03 * ((i * 37) % 5);
        notes.push_back(note_at(t, 0.04F + 0.01F * static_cast<float>((i * 53) % 90), i % 5));
    }
    std::vector<std::vector<double>> levels;
    for (const Difficulty d : core::all_difficulties) {
        levels.push_back(times_of(reduce(notes, d, song)));
    }
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(levels[i].size(), levels[i + 1].size());
        EXPECT_TRUE(std::includes(levels[i + 1].begin(), levels[i + 1].end(), levels[i].begin(),
                                  levels[i].end()));
    }
}

TEST(ReductionChain, KeepsSpacedNotesWithoutABudgetAtAnInfiniteTempo) {
    auto song = plain_song(10.0);
    song.bpm = std::numeric_limits<double>::infinity();
    const std::vector<MasterNote> notes{note_at(1.0), note_at(1.05), note_at(1.1), note_at(2.0),
                                        note_at(2.2)};
    EXPECT_EQ(times_of(reduce(notes, Difficulty::Expert, song)),
              (std::vector<double>{1.0, 1.1, 2.0, 2.2}));
    EXPECT_EQ(times_of(reduce(notes, Difficulty::Easy, song)), (std::vector<double>{1.0, 2.0}));
}

} // namespace
} // namespace tavelark::chart

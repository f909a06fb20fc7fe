/*
 * Pins the figures computed from a play log: which runs belong to a player, the career summary,
 * the rows per difficulty, the trend, the bests and the duels between players. Small hand-made
 * logs are built through one spec-to-entry helper, and most summaries are reached by filtering the
 * log with runs_of and passing the result on. The functions that handle many players in one pass
 * are compared over seeded random logs with a slower answer worked out one player or one pair at a
 * time. Expected figures follow from the literals in each log, so changing a default of the spec
 * changes results in several tests.
 */
#include "core/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

// NaN is unequal even to itself, so no test can expect it with EXPECT_EQ on doubles. The tests
// check instead that it leaves the other runs' figures alone, or compare its bits.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Defaults describe a finished, ordinary run on "hard" that names nobody, so a test spells out
// just what it is about. Designated initializers must follow the declaration order, so moving a
// field here breaks the calls that name it together with its neighbours.
struct RunSpec {
    std::string title = "Song";
    std::string artist = "Band";
    std::string difficulty = "hard";
    std::uint64_t started_ms = 1000;
    double played_s = 60.0;
    bool completed = true;
    bool practice = false;
    bool autopilot = false;
    std::optional<std::uint64_t> player{};
    std::uint64_t score = 100;
    double accuracy = 0.9;
    RunDetail detail{};
    std::vector<RunPart> co_players{};
};

PlayEntry run(const RunSpec& spec) {
    PlayEntry entry;
    entry.title = spec.title;
    entry.artist = spec.artist;
    entry.difficulty = spec.difficulty;
    entry.started_ms = spec.started_ms;
    entry.played_s = spec.played_s;
    entry.completed = spec.completed;
    // The entry's own part counts even when it names no player: a run with player unset and two
    // co-players has three players.
    entry.players = 1 + spec.co_players.size();
    entry.practice = spec.practice;
    entry.autopilot = spec.autopilot;
    entry.score = spec.score;
    entry.accuracy = spec.accuracy;
    entry.source = "library";
    entry.player = spec.player;
    entry.detail = spec.detail;
    entry.co_players = spec.co_players;
    return entry;
}

// The two ids only need to differ from each other; the expectations use their runs and not the
// numbers themselves.
constexpr std::uint64_t ann = 7;
constexpr std::uint64_t bob = 8;

// The log is deliberately out of time order, and the two runs stamped 2000 stand apart in it with
// other runs between them. Only a sort that keeps equal stamps in log order gives tie-a before
// tie-b in every case.
TEST(RunsOf, FiltersAndSortsByStampKeepingLogOrderOnTies) {
    const std::vector<PlayEntry> log = {
        run({.title = "late", .started_ms = 3000, .player = ann}),
        run({.title = "tie-a", .started_ms = 2000, .player = ann}),
        run({.title = "auto", .started_ms = 500, .autopilot = true, .player = ann}),
        run({.title = "practice", .started_ms = 600, .practice = true, .player = ann}),
        run({.title = "unfinished", .started_ms = 700, .completed = false, .player = ann}),
        run({.title = "tie-b", .started_ms = 2000, .player = ann}),
        run({.title = "other", .started_ms = 100, .player = bob}),
    };
    // The two flags work independently, and the four cases cover each combination. The autopilot
    // run is Ann's and has a stamp of 500, so it would come first if it were let through; no case
    // expects it.
    struct Case {
        const char* name;
        bool include_practice;
        bool completed_only;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"everything but autopilot",
         true,
         false,
         {"practice", "unfinished", "tie-a", "tie-b", "late"}},
        {"no practice", false, false, {"unfinished", "tie-a", "tie-b", "late"}},
        {"finished only", true, true, {"practice", "tie-a", "tie-b", "late"}},
        {"finished, no practice", false, true, {"tie-a", "tie-b", "late"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        // A PlayerRun reaches its entry through get(), so log is a named vector that outlives the
        // loop and not a temporary.
        for (const PlayerRun& r : runs_of(log, ann, c.include_practice, c.completed_only)) {
            got.push_back(r.entry.get().title);
        }
        EXPECT_EQ(got, c.want);
    }
}

// A run yields at most one PlayerRun per player. The entry's own part is looked at first, then the
// co-players in their order, and the first match supplies score and accuracy.
TEST(RunsOf, TakesTheFirstPartNamingThePlayerOncePerRun) {
    const std::vector<PlayEntry> log = {
        // Bob only as a co-player: his own score and accuracy count.
        run({.title = "duet",
             .player = ann,
             .score = 100,
             .accuracy = 0.9,
             .co_players = {RunPart{bob, 55, 0.5, {}}}}),
        // Ann named twice: once, with the own part.
        run({.title = "twice",
             .player = ann,
             .score = 300,
             .accuracy = 0.8,
             .co_players = {RunPart{ann, 1, 0.1, {}}}}),
        // Bob twice among the co-players: the first one.
        run({.title = "trio",
             .player = std::nullopt,
             .co_players = {RunPart{bob, 11, 0.6, {}}, RunPart{bob, 22, 0.7, {}}}}),
    };
    const auto bobs = runs_of(log, bob, true, false);
    // The size is asserted, not just expected, because the next lines index into the result. All
    // three runs share the default stamp, so index 0 is "duet" and index 1 is "trio".
    ASSERT_EQ(bobs.size(), 2u);
    EXPECT_EQ(bobs[0].part.score, 55u);
    EXPECT_EQ(bobs[1].part.score, 11u);
    const CareerSummary bob_summary = summarize(bobs);
    // The two bests come from different runs: 55 points from "duet", where the accuracy was 0.5,
    // and 0.6 from "trio", where the score was 11.
    EXPECT_EQ(bob_summary.best_score, 55u);
    EXPECT_EQ(bob_summary.best_accuracy, 0.6);

    const auto anns = runs_of(log, ann, true, false);
    ASSERT_EQ(anns.size(), 2u);
    // Index 1 is "twice". The own part with 300 points wins over the co-player part with 1 point
    // that carries the same id.
    EXPECT_EQ(anns[1].part.score, 300u);
}

// Counts and played time are plain zeros, while a best, a mean or a rate is absent. That way a
// reader can tell "no data" from a real figure of 0, and no mean is divided by zero runs.
TEST(Summarize, EmptyGivesZeroCountsAndNoFigures) {
    const CareerSummary s = summarize({});
    EXPECT_EQ(s.runs, 0u);
    EXPECT_EQ(s.finished, 0u);
    EXPECT_EQ(s.songs, 0u);
    EXPECT_EQ(s.seconds_played, 0.0);
    EXPECT_FALSE(s.best_score || s.best_accuracy || s.mean_accuracy || s.mean_offset_ms ||
                 s.overstrums_per_minute || s.perfect_share || s.last_played_ms || s.best_streak);
    EXPECT_TRUE(progression({}).empty());
    // Rows come for difficulties nobody has played too, as the ByDifficulty test relies on by
    // index, so an empty row must show no figures.
    for (const DifficultyStats& row : by_difficulty({})) {
        EXPECT_EQ(row.runs, 0u);
        EXPECT_FALSE(row.best_accuracy || row.best_score || row.mean_accuracy);
    }
}

// Run count, played time, last stamp, streak, offset, overstrums and perfect share take in every
// run; songs and finished runs are counted too, but score and accuracy figures come from finished
// runs alone. The unfinished run holds the highest score, accuracy, streak and stamp, so a mix-up
// between the two groups changes a result.
TEST(Summarize, CountsUnfinishedRunsOnlyInTheRunLevelFigures) {
    RunDetail unfinished_detail;
    unfinished_detail.best_streak = 40;
    unfinished_detail.mean_offset_ms = -6.0;
    unfinished_detail.overstrums = 3;
    unfinished_detail.perfect = 8;
    unfinished_detail.great = 1;
    unfinished_detail.good = 1;
    unfinished_detail.miss = 0;
    RunDetail finished_detail;
    finished_detail.best_streak = 12;
    finished_detail.mean_offset_ms = 2.0;
    finished_detail.perfect = 5; // no miss count: adds nothing to the share
    finished_detail.great = 5;
    finished_detail.good = 0;
    RunDetail infinite_offset;
    // An infinite offset would turn the whole mean infinite, so it has to be left out of both the
    // sum and the count.
    infinite_offset.mean_offset_ms = std::numeric_limits<double>::infinity();

    const std::vector<PlayEntry> log = {
        run({.title = "A",
             .started_ms = 5000,
             .played_s = 30.0,
             .completed = false,
             .player = ann,
             .score = 999,
             .accuracy = 0.99,
             .detail = unfinished_detail}),
        run({.title = "A",
             .started_ms = 1000,
             .played_s = 60.0,
             .player = ann,
             .score = 100,
             .accuracy = 0.8,
             .detail = finished_detail}),
        run({.title = "A",
             .artist = "Other",
             .started_ms = 2000,
             .played_s = 30.0,
             .player = ann,
             .score = 200,
             .accuracy = 0.6,
             .detail = infinite_offset}),
    };
    const CareerSummary s = summarize(runs_of(log, ann, true, false));
    EXPECT_EQ(s.runs, 3u);
    EXPECT_EQ(s.finished, 2u);
    // Title and artist together make a song: "A" by "Band" is played twice and "A" by "Other"
    // once, which gives two songs from three runs.
    EXPECT_EQ(s.songs, 2u);
    EXPECT_DOUBLE_EQ(s.seconds_played, 120.0);
    EXPECT_EQ(s.last_played_ms, 5000u);
    EXPECT_EQ(s.best_streak, 40u);
    // 200 is the higher of the two finished scores, 100 and 200; the 999 belongs to the unfinished
    // run.
    EXPECT_EQ(s.best_score, 200u);
    EXPECT_EQ(s.best_accuracy, 0.8);
    // (0.8 + 0.6) / 2. A computed mean may be off in the last bits, hence the tolerant comparison,
    // while a best is passed on unchanged and can be compared exactly.
    EXPECT_DOUBLE_EQ(*s.mean_accuracy, 0.7);
    // (-6 + 2) / 2 over the two finite offsets. Dividing by all three runs would give about -1.33.
    EXPECT_DOUBLE_EQ(*s.mean_offset_ms, -2.0);
    // The time of all three runs counts, 30 + 60 + 30 seconds, although two of them leave
    // overstrums at its default.
    EXPECT_DOUBLE_EQ(*s.overstrums_per_minute, 1.5); // 3 over two minutes
    EXPECT_DOUBLE_EQ(*s.perfect_share, 0.8);         // 8 of 10, the other run lacks miss
}

// The NaN run has the earliest stamp, so it is the first one met. A maximum that started from it
// and replaced it only on a greater value would stay NaN, since every comparison with NaN is
// false.
TEST(Summarize, NanAccuracyNeverLowersOrHoldsTheBest) {
    const std::vector<PlayEntry> log = {
        run({.started_ms = 1, .player = ann, .accuracy = nan}),
        run({.started_ms = 2, .player = ann, .accuracy = 0.4}),
        run({.started_ms = 3, .player = ann, .accuracy = 0.7}),
    };
    const CareerSummary s = summarize(runs_of(log, ann, true, false));
    EXPECT_EQ(s.best_accuracy, 0.7);
    // (0.4 + 0.7) / 2: the NaN run is missing from the divisor as well as from the sum, though it
    // is a finished run.
    EXPECT_DOUBLE_EQ(*s.mean_accuracy, 0.55);
    const auto rows = by_difficulty(runs_of(log, ann, true, false));
    // Row 2 is the Hard row, which these runs reach through the default difficulty "hard". The
    // rows must treat NaN the same way as the summary.
    EXPECT_EQ(rows[2].best_accuracy, 0.7);
    EXPECT_DOUBLE_EQ(*rows[2].mean_accuracy, 0.55);
}

// Five overstrums over zero seconds would divide to infinity, so the rate has to be absent.
TEST(Summarize, OverstrumRateIsAbsentWithoutPlayedTime) {
    RunDetail detail;
    detail.overstrums = 5;
    const std::vector<PlayEntry> log = {run({.played_s = 0.0, .player = ann, .detail = detail})};
    EXPECT_FALSE(summarize(runs_of(log, ann, true, false)).overstrums_per_minute);
}

// Rows stand in a fixed order, with Easy at 0, Hard at 2 and the "expert" runs at 3, so a row can
// be indexed even when it has no runs, as row 1 shows.
TEST(ByDifficulty, ReadsOnlyExactLowerCaseNames) {
    const std::vector<PlayEntry> log = {
        run({.difficulty = "easy", .player = ann, .score = 10, .accuracy = 0.5}),
        run({.difficulty = "easy", .completed = false, .player = ann}),
        run({.difficulty = "Hard", .player = ann}),
        run({.difficulty = "expert", .player = ann, .score = 70, .accuracy = 0.75}),
    };
    const auto player_runs = runs_of(log, ann, true, false);
    const auto rows = by_difficulty(player_runs);
    EXPECT_EQ(rows[0].difficulty, Difficulty::Easy);
    EXPECT_EQ(rows[0].runs, 2u);
    // Both easy runs count as runs but only one as finished, so the best score of 10 comes from
    // the finished one and not from the other run's default of 100.
    EXPECT_EQ(rows[0].finished, 1u);
    EXPECT_EQ(rows[0].best_score, 10u);
    EXPECT_EQ(rows[1].runs, 0u);
    EXPECT_FALSE(rows[1].best_accuracy);
    EXPECT_EQ(rows[2].difficulty, Difficulty::Hard);
    EXPECT_EQ(rows[2].runs, 0u); // "Hard" is not a difficulty
    EXPECT_EQ(rows[3].best_accuracy, 0.75);

    const auto points = progression(player_runs);
    ASSERT_EQ(points.size(), 3u); // the unfinished run gives no point
    EXPECT_EQ(points[0].difficulty, Difficulty::Easy);
    // The run spelled "Hard" is still a point in the progression, only without a difficulty,
    // whereas no row for Hard counts it. With equal stamps the points keep log order: easy,
    // "Hard", expert.
    EXPECT_FALSE(points[1].difficulty);
    EXPECT_EQ(points[2].score, 70u);
}

// Non-finite values are dropped first and the rest are numbered 0, 1, 2 and so on, so the slope is
// per remaining value. Fewer than three remaining values give no trend.
TEST(Trend, IsTheSlopeOverTheFiniteValues) {
    struct Case {
        const char* name;
        std::vector<double> values;
        std::optional<double> want;
    };
    // In "gap closes" 1, 2 and 3 sit at positions 0, 1 and 2, slope 1. Had the gap been kept, they
    // would sit at 0, 2 and 3 and the slope would be 9/14, about 0.64. The case with infinity has
    // two finite values left, one short of a trend.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"two values", {0.5, 0.6}, std::nullopt},
        {"NaN dropped without a gap", {nan, 0.5, 0.6, 0.7}, 0.1},
        {"gap closes", {1.0, nan, 2.0, 3.0}, 1.0},
        {"flat", {4.0, 4.0, 4.0}, 0.0},
        {"falling", {3.0, 2.0, 1.0, 0.0}, -1.0},
        {"infinities dropped", {std::numeric_limits<double>::infinity(), 1.0, 1.0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = trend(c.values);
        // Asserting that both sides agree on having a value lets the comparison below dereference
        // both after testing only one of them.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.want, 1e-12);
        }
    }
}

// Score and accuracy are maximised apart, so a Best may combine two runs. Unfinished and autopilot
// runs are ignored, which is why 5000 and 6000 do not show up.
TEST(Bests, KeepsSeparateMaximaPerSongAndDifficultyText) {
    const std::vector<PlayEntry> log = {
        run({.difficulty = "hard", .player = ann, .score = 500, .accuracy = 0.7}),
        run({.difficulty = "hard", .player = ann, .score = 300, .accuracy = 0.9}),
        run({.difficulty = "hard", .player = ann, .score = 900, .accuracy = nan}),
        run({.difficulty = "Hard", .practice = true, .player = ann, .score = 1, .accuracy = 0.1}),
        run({.difficulty = "hard", .completed = false, .player = ann, .score = 5000}),
        run({.difficulty = "hard", .autopilot = true, .player = ann, .score = 6000}),
    };
    const BestMap map = bests(log, ann);
    ASSERT_EQ(map.size(), 2u);
    const Best& hard = map.at({"Song", "Band", "hard"});
    EXPECT_EQ(hard.accuracy, 0.9);
    // The 900 comes from the run whose accuracy is NaN: a useless accuracy does not take the run's
    // score out, and the best accuracy stays 0.9 from the run with 300 points.
    EXPECT_EQ(hard.score, 900u);
    EXPECT_EQ(map.at({"Song", "Band", "Hard"}).score, 1u); // practice counts here
}

// Only songs both players have a best for become duels. The gap is compared by size, whoever
// leads, and the title settles equal gaps.
TEST(HeadToHead, OrdersByLargestGapThenTitle) {
    std::vector<PlayEntry> log;
    // Each call appends exactly two runs, Ann's and then Bob's, so three calls fill indexes 0 to
    // 5. The slice at the end of the test depends on that.
    auto both = [&](std::string title, double ann_acc, double bob_acc) {
        log.push_back(run({.title = title, .player = ann, .accuracy = ann_acc}));
        log.push_back(run({.title = title, .player = bob, .accuracy = bob_acc}));
    };
    // Binary-exact accuracies, so that equal gaps are equal.
    both("Beta", 0.75, 0.5);  // gap 0.25
    both("Alpha", 0.5, 1.0);  // gap -0.5: larger in size, first
    both("Delta", 0.25, 0.5); // gap -0.25: equal in size, title decides
    // Bob has no run of "Solo", so it must not appear among the duels. "Practice" does appear,
    // last because its gap is 0.
    log.push_back(run({.title = "Solo", .player = ann}));
    log.push_back(run({.title = "Practice", .practice = true, .player = ann, .accuracy = 0.5}));
    log.push_back(run({.title = "Practice", .player = bob, .accuracy = 0.5}));

    const auto duels = head_to_head(log, ann, bob);
    std::vector<std::string> titles;
    for (const Duel& d : duels) {
        titles.push_back(d.title);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "Beta", "Delta", "Practice"}));
    EXPECT_EQ(duels[0].player_accuracy, 0.5);
    EXPECT_EQ(duels[0].rival_accuracy, 1.0);

    // The slice from 6 to 7 holds just Ann's "Solo" run, so there is nothing to match. Another
    // call of both before it would shift the index.
    EXPECT_TRUE(head_to_head({log.begin() + 6, log.begin() + 7}, ann, bob).empty());
}

// The head-to-head as first written: both players' bests built afresh for
// each rival. The reference for the one-pass form over many rivals.
std::vector<Duel> head_to_head_per_rival(std::span<const PlayEntry> runs, std::uint64_t player_id,
                                         std::uint64_t rival_id) {
    const BestMap mine = bests(runs, player_id);
    const BestMap theirs = bests(runs, rival_id);
    std::vector<Duel> duels;
    // Duels start out in the iteration order of mine. The stable sort below keeps that order where
    // gap and title are both equal, for instance the same title by two artists, so the other form
    // must reproduce it too.
    for (const auto& [key, best] : mine) {
        const auto other = theirs.find(key);
        if (other != theirs.end()) {
            duels.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), best.accuracy,
                             other->second.accuracy, best.score, other->second.score});
        }
    }
    std::stable_sort(duels.begin(), duels.end(), [](const Duel& a, const Duel& b) {
        // The absolute value makes a lead of either player count alike: 0.5 against 1.0 is a gap
        // of 0.5 and goes before 0.75 against 0.5, a gap of 0.25.
        const double gap_a = std::fabs(a.player_accuracy - a.rival_accuracy);
        const double gap_b = std::fabs(b.player_accuracy - b.rival_accuracy);
        if (gap_a > gap_b) {
            return true;
        }
        if (gap_a < gap_b) {
            return false;
        }
        return a.title < b.title;
    });
    return duels;
}

// Duels as text with every double's bits, so that NaN, -0 and +0 must match
// exactly and a failure shows the whole list.
std::vector<std::string> spelled(const std::vector<Duel>& duels) {
    std::vector<std::string> out;
    for (const Duel& d : duels) {
        // As doubles, -0 equals +0 and NaN equals nothing. As bits, +0 prints as 0 and -0 as
        // 9223372036854775808, so each value matches only itself.
        out.push_back(d.title + "|" + d.artist + "|" + d.difficulty + "|" +
                      std::to_string(std::bit_cast<std::uint64_t>(d.player_accuracy)) + "|" +
                      std::to_string(std::bit_cast<std::uint64_t>(d.rival_accuracy)) + "|" +
                      std::to_string(d.player_score) + "|" + std::to_string(d.rival_score));
    }
    return out;
}

// Small careers of six players drawn at random: few songs, so that most
// pairs share some; runs with co-players (the same id twice, unnamed parts),
// practice, autopilot and unfinished runs, equal stamps, and accuracies that
// are NaN, -0, equal or close.
std::vector<PlayEntry> random_career(std::uint64_t seed) {
    // The standard fixes the output of mt19937_64 for a seed, so a failing seed named in a trace
    // gives the same log again on any platform.
    std::mt19937_64 rng(seed);
    // A plain remainder is used because the standard library's distributions may map the same
    // engine output differently from one implementation to the next. The slight bias does not
    // matter here, but n must not be 0.
    const auto below = [&](std::uint64_t n) { return rng() % n; };
    // "Alpha" and "alpha", like "hard" and "Hard" below, differ only in case and must stay
    // separate keys.
    const char* titles[] = {"Alpha", "Beta", "Gamma", "alpha"};
    const char* difficulties[] = {"hard", "Hard", "easy"};
    // The last value minus 0.1 is 0.20000000000000004, one step above 0.2, so gaps can be nearly
    // but not quite equal. A comparison with a tolerance would order such duels differently.
    const double accuracies[] = {0.5,  0.75, 0.25, 1.0, 0.0,
                                 -0.0, nan,  0.1,  0.2, 0.30000000000000004};
    // One draw in eight names nobody; the others give an id from 1 to 6. The tests below use 7 and
    // 99 as ids that never occur.
    const auto id = [&]() -> std::optional<std::uint64_t> {
        if (below(8) == 0) {
            return std::nullopt;
        }
        return 1 + below(6);
    };
    std::vector<PlayEntry> log;
    const std::uint64_t count = 5 + below(40);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::vector<RunPart> co;
        for (std::uint64_t k = below(3); k > 0; --k) {
            // A braced list evaluates its items from left to right, so the random draws happen in
            // a fixed order. Function arguments in parentheses would not promise that.
            co.push_back(RunPart{id(), below(500), accuracies[below(std::size(accuracies))], {}});
        }
        // Stamps take one of ten values, so any log of more than ten runs has ties. Here too the
        // order of the fields is the order of the draws, and changing it changes every log.
        log.push_back(run({.title = titles[below(std::size(titles))],
                           .artist = below(4) == 0 ? "Other" : "Band",
                           .difficulty = difficulties[below(std::size(difficulties))],
                           .started_ms = 1000 * below(10),
                           .completed = below(6) != 0,
                           .practice = below(6) == 0,
                           .autopilot = below(10) == 0,
                           .player = id(),
                           .score = below(500),
                           .accuracy = accuracies[below(std::size(accuracies))],
                           .co_players = std::move(co)}));
    }
    return log;
}

TEST(HeadToHeads, GivesEachRivalWhatTheDuelOfThatPairAloneGives) {
    // Every player against the roster in a jumbled order, with a repeated id,
    // the player's own id and an id that never played.
    const std::vector<std::uint64_t> rivals = {3, 1, 2, 6, 3, 4, 5, 99};
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        const std::vector<PlayEntry> log = random_career(seed);
        for (std::uint64_t player = 1; player <= 6; ++player) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", player " + std::to_string(player));
            const auto all = head_to_heads(log, player, rivals);
            // There is one list per position in rivals, repeated and unknown ids included, so
            // results can be paired by index.
            ASSERT_EQ(all.size(), rivals.size());
            for (std::size_t k = 0; k < rivals.size(); ++k) {
                SCOPED_TRACE("rival " + std::to_string(rivals[k]));
                EXPECT_EQ(spelled(all[k]), spelled(head_to_head_per_rival(log, player, rivals[k])));
            }
        }
    }
    // Even an empty log gives one empty list per rival, which is why index 0 exists; without
    // rivals there are no lists at all.
    EXPECT_TRUE(head_to_heads({}, 1, rivals)[0].empty());
    EXPECT_TRUE(head_to_heads(random_career(1), 1, {}).empty());
}

// The one-pass counts are what each player's own runs give, for every
// filter: a player named in several parts of a run, a co-player only, a
// player without runs and runs that name nobody included.
TEST(RunsAndSongsByPlayer, GivesEachPlayerWhatTheirOwnRunsGive) {
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        const std::vector<PlayEntry> log = random_career(seed);
        for (const bool practice : {true, false}) {
            for (const bool completed : {true, false}) {
                const auto counts = runs_and_songs_by_player(log, practice, completed);
                // Ids in the logs end at 6, so player 7 checks somebody who has no runs.
                for (std::uint64_t player = 1; player <= 7; ++player) {
                    SCOPED_TRACE("seed " + std::to_string(seed) + ", player " +
                                 std::to_string(player));
                    const CareerSummary want = summarize(runs_of(log, player, practice, completed));
                    const auto found = counts.find(player);
                    // A player without matching runs may be missing from the map, which means the
                    // same as zero runs and zero songs.
                    const RunsAndSongs got = found == counts.end() ? RunsAndSongs{} : found->second;
                    EXPECT_EQ(got.runs, want.runs);
                    EXPECT_EQ(got.songs, want.songs);
                }
            }
        }
    }
}

// A run is unattributed only if neither its own part nor any co-player carries an id, so a named
// co-player alone is enough to leave it out. Autopilot runs are dropped whatever the flags say.
TEST(Unattributed, FindsRunsThatNameNobody) {
    const std::vector<PlayEntry> log = {
        run({.title = "nobody"}),
        run({.title = "owned", .player = ann}),
        run({.title = "co-player only", .co_players = {RunPart{bob, 1, 0.1, {}}}}),
        run({.title = "autopilot", .autopilot = true}),
        run({.title = "practice", .practice = true}),
        run({.title = "unfinished", .completed = false}),
    };
    std::vector<std::string> got;
    for (const PlayEntry& entry : unattributed(log, true, false)) {
        got.push_back(entry.title);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"nobody", "practice", "unfinished"}));
    // Without practice and with finished runs only, "nobody" is the one that remains.
    EXPECT_EQ(unattributed(log, false, true).size(), 1u);
}

} // namespace
} // namespace tavelark::core

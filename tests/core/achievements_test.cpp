/*
 * Checks how play histories are turned into achievement progress and into the moment each
 * achievement was earned. `run` and `run_at` build entries from one standard run, which a case
 * changes only where it matters. The cases then go through `runs`, which picks and orders a
 * player's entries, and on to the rules. Rules are computed in two ways, from the whole list and
 * by a tracker fed one run at a time, and both must agree. The last test repeats this with
 * generated histories and the full catalogue.
 */
#include "core/achievements.hpp"

#include "core/achievement_eval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

// The player whose progress is asked for in most tests; the friend below makes entries that belong
// to someone else.
constexpr std::uint64_t me = 1;
constexpr std::uint64_t friend_id = 2;
constexpr std::uint64_t minute = 60'000;
constexpr std::uint64_t day = 86'400'000;

// Unix milliseconds of a UTC civil time.
std::uint64_t utc(int year, unsigned month, unsigned d, unsigned hour = 0, unsigned min = 0) {
    // Years are counted from March, so a leap day falls at the end of the year. January and
    // February belong to the year before.
    const int y = static_cast<int>(year) - (month <= 2 ? 1 : 0);
    const int era = y / 400;
    // For 9 March 2024 the era is 5 and the year within it is 24.
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March as 0. The factor 153 / 5 spreads the month lengths:
    // March gives 2 / 5 = 0, so 9 March is day 8.
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + d - 1;
    // Leap days are added for each fourth year and taken away for each hundredth: 24 * 365 + 6 - 0
    // + 8 = 8774.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146,097 days, and 719,468 days lie between 1 March of year 0 and 1 January 1970:
    // 5 * 146097 + 8774 - 719468 = 19791. Dates before 1970 would wrap in the unsigned result.
    const auto days = static_cast<std::uint64_t>(era * 146097 + static_cast<int>(doe) - 719468);
    return days * day + hour * 3'600'000ULL + min * minute;
}

// 2024-03-09 was a Saturday.
const std::uint64_t saturday_evening = utc(2024, 3, 9, 18, 5);

using Edit = std::function<void(PlayEntry&)>;

// A finished Hard run of "Song" by "Band", played by `me` alone.
PlayEntry run(const Edit& edit = {}) {
    // The details, genre, tap mode, no-fail and speed are not set here, so they count as
    // unrecorded until a case fills them in.
    PlayEntry e;
    e.title = "Song";
    e.artist = "Band";
    e.difficulty = "hard";
    e.started_ms = saturday_evening;
    e.played_s = 120.0;
    e.track_s = 180.0;
    e.completed = true;
    e.players = 1;
    e.score = 5000;
    e.accuracy = 0.9;
    e.source = "library";
    e.player = me;
    // Calling an empty `std::function` throws, so the default argument has to be checked first.
    if (edit) {
        edit(e);
    }
    return e;
}

PlayEntry run_at(std::uint64_t started_ms, const Edit& edit = {}) {
    return run([&](PlayEntry& e) {
        // Set before the case's own edit, so an edit that touches the stamp has the last word.
        e.started_ms = started_ms;
        if (edit) {
            edit(e);
        }
    });
}

bool same_number(double a, double b) {
    // NaN is unequal to itself, so without the first half two results that are both NaN would
    // count as different.
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

bool same_progress(const AchievementProgress& a, const AchievementProgress& b) {
    // Exact comparison without a tolerance: an expected fraction has to be written as the same
    // division, such as `2.0 / 3.0`.
    return same_number(a.fraction, b.fraction) && same_number(a.value, b.value) &&
           same_number(a.target, b.target);
}

std::string show(const AchievementProgress& p) {
    return "{fraction " + std::to_string(p.fraction) + ", value " + std::to_string(p.value) +
           ", target " + std::to_string(p.target) + "}";
}

// The progress of a rule after feeding the runs one at a time to a tracker.
AchievementProgress tracked(const Rule& rule, std::span<const PlayEntry* const> list) {
    const RunTable table(list, me);
    ProgressTracker tracker(rule, table);
    // The facts are pushed in the order of the list, which `runs` has sorted by start; rules about
    // streaks, gaps or order depend on it.
    for (const RunFacts& facts : table.facts()) {
        tracker.push(facts);
    }
    return tracker.progress();
}

// earned_at as literally defined: every prefix evaluated from scratch.
std::vector<EarnedAchievement> earned_at_by_prefixes(std::span<const PlayEntry> log,
                                                     std::uint64_t player) {
    // Slow on purpose of its shape: up to every prefix is evaluated for each achievement, which
    // makes it a plain yardstick for the faster `earned_at`.
    const std::vector<const PlayEntry*> list = runs(log, player);
    const std::span<const PlayEntry* const> all(list);
    std::vector<EarnedAchievement> earned;
    for (const Achievement& a : CATALOGUE) {
        // The whole history decides first, so a total that was reached and then lost is not
        // earned. The negated form also skips a NaN fraction, which `< 1.0` would let through.
        if (!(progress_of(a.rule, all, player).fraction >= 1.0)) {
            continue;
        }
        // Reached only for an earned rule, so the list has runs here. The full list is the last
        // prefix tried, so the loop finds its own stamp at the latest there.
        std::uint64_t stamp = list.back()->started_ms;
        for (std::size_t k = 1; k <= list.size(); ++k) {
            if (progress_of(a.rule, all.first(k), player).fraction >= 1.0) {
                // A prefix of `k` runs ends with the run at `k - 1`, the one that completed the
                // achievement.
                stamp = list[k - 1]->started_ms;
                break;
            }
        }
        earned.push_back({std::string(a.id), stamp});
    }
    return earned;
}

// Returns a reference into the table itself and not a copy; a later test compares the addresses to
// check the order.
const Achievement& achievement(std::string_view id) {
    for (const Achievement& a : CATALOGUE) {
        if (a.id == id) {
            return a;
        }
    }
    // A mistyped id ends the test with an exception instead of passing on some other record.
    throw std::invalid_argument(std::string(id));
}

TEST(Calendar, GivesTheUtcDateHourAndWeekday) {
    struct Case {
        std::uint64_t stamp;
        CalendarFacts want;
    };
    // The wanted values are year, month, day, hour and weekday, with Monday as 0. The first two
    // stamps are plain numbers and so do not rely on `utc`. One millisecond before 29 February
    // 2024 is still hour 23 of the 28th, and 2100 tests a century without a leap day.
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 3}},
        {1'700'000'000'000, {2023, 11, 14, 22, 1}},
        {utc(2000, 2, 29), {2000, 2, 29, 0, 1}},
        {utc(2024, 2, 29) - 1, {2024, 2, 28, 23, 2}},
        {utc(2024, 3, 9, 3, 59), {2024, 3, 9, 3, 5}},
        {utc(2024, 12, 31, 23, 59), {2024, 12, 31, 23, 1}},
        {utc(2100, 3, 1), {2100, 3, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        const CalendarFacts got = calendar(c.stamp);
        EXPECT_EQ(got.year, c.want.year);
        EXPECT_EQ(got.month, c.want.month);
        EXPECT_EQ(got.day, c.want.day);
        EXPECT_EQ(got.hour, c.want.hour);
        EXPECT_EQ(got.weekday, c.want.weekday);
    }
}

TEST(PlayerRuns, KeepOwnAndCoPlayerRunsInStartOrderWithoutAutopilot) {
    // The stamps are out of order on purpose of the sort, 30, 10, 10, 20, 10, 20. Entries with the
    // same stamp must keep their log order, so the co-player run stays ahead of the practice run.
    const std::vector<PlayEntry> log = {
        run_at(30, [](PlayEntry& e) { e.title = "late"; }),
        run_at(10,
               [](PlayEntry& e) {
                   e.title = "autopilot";
                   e.autopilot = true;
               }),
        run_at(10,
               [](PlayEntry& e) {
                   e.title = "as co-player";
                   e.player = friend_id;
                   // The entry belongs to the friend; this part is what makes it a run of `me`
                   // too. Its values are player, score, accuracy and details.
                   e.co_players = {RunPart{me, 1, 0.5, {}}};
               }),
        run_at(20,
               [](PlayEntry& e) {
                   e.title = "someone else";
                   e.player = friend_id;
               }),
        run_at(10,
               [](PlayEntry& e) {
                   e.title = "same stamp, later in log";
                   // Practice and unfinished runs stay in the list; it is up to each rule and
                   // condition to leave them out.
                   e.practice = true;
               }),
        run_at(20,
               [](PlayEntry& e) {
                   e.title = "unfinished";
                   e.completed = false;
               }),
    };
    std::vector<std::string> titles;
    // `runs` returns pointers to entries of the log, so the log has to live as long as the list is
    // used.
    for (const PlayEntry* e : runs(log, me)) {
        titles.push_back(e->title);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"as co-player", "same stamp, later in log",
                                                "unfinished", "late"}));
}

constexpr std::string_view night_words[] = {"night", "nacht", "nuit"};
constexpr std::string_view umlaut_words[] = {"ärger"};
constexpr std::string_view empty_word[] = {""};
// The dates span the turn of the year; the year itself plays no part in the match.
constexpr MonthDay new_year[] = {{12, 31}, {1, 1}};

TEST(Conditions, EachKindHoldsExactlyWhenItShould) {
    using C = Condition;
    struct Case {
        const char* name;
        Condition condition;
        // Empty for the standard run: finished, Hard, accuracy 0.9, one player, on a Saturday.
        Edit edit;
        bool want;
    };
    // Comparisons with NaN are false, so the NaN cases must fail even where the bound is 0.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    // Bounds are tested on both sides, and values that were not recorded fail even a bound of 0.
    // The hour range excludes its end: 3:59 lies in 0 to 4, 4:00 does not. Exact accuracy compares
    // the percentage rounded to one decimal: 0.4996 is 49.96, rounds to 50.0 and matches 50, while
    // 0.4994 becomes 49.9; two thirds become 66.7.
    const Case cases[] = {
        {"finished", C::Finished{}, {}, true},
        {"unfinished", C::Finished{}, [](PlayEntry& e) { e.completed = false; }, false},
        {"accuracy at the bound", C::AccuracyAtLeast{0.9}, {}, true},
        {"accuracy below", C::AccuracyAtLeast{0.9}, [](PlayEntry& e) { e.accuracy = 0.89; }, false},
        {"accuracy NaN", C::AccuracyAtLeast{0.0}, [&](PlayEntry& e) { e.accuracy = nan; }, false},
        {"streak reached", C::StreakAtLeast{50}, [](PlayEntry& e) { e.detail.best_streak = 50; },
         true},
        {"streak short", C::StreakAtLeast{50}, [](PlayEntry& e) { e.detail.best_streak = 49; },
         false},
        {"streak unrecorded", C::StreakAtLeast{0}, {}, false},
        {"difficulty is", C::DifficultyIs{Difficulty::Hard}, {}, true},
        {"difficulty in capitals reads as none", C::DifficultyIs{Difficulty::Hard},
         [](PlayEntry& e) { e.difficulty = "Hard"; }, false},
        {"difficulty is another", C::DifficultyIs{Difficulty::Hard},
         [](PlayEntry& e) { e.difficulty = "expert"; }, false},
        {"difficulty harder", C::DifficultyAtLeast{Difficulty::Hard},
         [](PlayEntry& e) { e.difficulty = "expert"; }, true},
        {"difficulty easier", C::DifficultyAtLeast{Difficulty::Hard},
         [](PlayEntry& e) { e.difficulty = "medium"; }, false},
        {"difficulty unknown text", C::DifficultyAtLeast{Difficulty::Easy},
         [](PlayEntry& e) { e.difficulty = "EASY"; }, false},
        {"no miss", C::NoMiss{}, [](PlayEntry& e) { e.detail.miss = 0; }, true},
        {"a miss", C::NoMiss{}, [](PlayEntry& e) { e.detail.miss = 1; }, false},
        {"miss unrecorded", C::NoMiss{}, {}, false},
        {"no overstrum", C::NoOverstrum{}, [](PlayEntry& e) { e.detail.overstrums = 0; }, true},
        {"overstrums unrecorded", C::NoOverstrum{}, {}, false},
        {"drift within, early", C::DriftWithin{5},
         [](PlayEntry& e) { e.detail.mean_offset_ms = -5.0; }, true},
        {"drift outside", C::DriftWithin{5}, [](PlayEntry& e) { e.detail.mean_offset_ms = 5.01; },
         false},
        {"drift NaN", C::DriftWithin{5}, [&](PlayEntry& e) { e.detail.mean_offset_ms = nan; },
         false},
        {"drift unrecorded", C::DriftWithin{5}, {}, false},
        {"judged enough", C::JudgedAtLeast{100},
         [](PlayEntry& e) {
             // Misses count as judged notes: 97 + 1 + 1 + 1 = 100 just reaches the bound.
             e.detail.perfect = 97;
             e.detail.great = 1;
             e.detail.good = 1;
             e.detail.miss = 1;
         },
         true},
        {"judged with a count missing", C::JudgedAtLeast{100},
         [](PlayEntry& e) {
             // The 100 perfects would be enough, but `great` was not recorded, and an incomplete
             // set of counts does not pass.
             e.detail.perfect = 100;
             e.detail.good = 0;
             e.detail.miss = 0;
         },
         false},
        {"overstrums at least", C::OverstrumsAtLeast{20},
         [](PlayEntry& e) { e.detail.overstrums = 20; }, true},
        {"overstrums fewer", C::OverstrumsAtLeast{20},
         [](PlayEntry& e) { e.detail.overstrums = 19; }, false},
        {"more overstrums than hits, unrecorded hits as 0", C::MoreOverstrumsThanHits{},
         [](PlayEntry& e) {
             // Here, unlike in the judged count, missing counts are read as 0: 5 overstrums
             // against 4 + 0 + 0 hits.
             e.detail.overstrums = 5;
             e.detail.perfect = 4;
         },
         true},
        {"as many overstrums as hits", C::MoreOverstrumsThanHits{},
         [](PlayEntry& e) {
             // 4 overstrums against 2 + 1 + 1 = 4 hits: equal is not more.
             e.detail.overstrums = 4;
             e.detail.perfect = 2;
             e.detail.great = 1;
             e.detail.good = 1;
         },
         false},
        {"overstrums unrecorded against no hits", C::MoreOverstrumsThanHits{}, {}, false},
        {"song long enough", C::SongAtLeast{300}, [](PlayEntry& e) { e.track_s = 300.0; }, true},
        {"song length unknown", C::SongAtLeast{0}, [](PlayEntry& e) { e.track_s.reset(); }, false},
        {"not practice", C::NotPractice{}, {}, true},
        {"practice", C::NotPractice{}, [](PlayEntry& e) { e.practice = true; }, false},
        {"tap assist off", C::TapAssistOff{}, [](PlayEntry& e) { e.tap_mode = false; }, true},
        {"tap assist on", C::TapAssistOff{}, [](PlayEntry& e) { e.tap_mode = true; }, false},
        {"tap mode unrecorded", C::TapAssistOff{}, {}, false},
        {"no fail off", C::NoFailOff{}, [](PlayEntry& e) { e.no_fail = false; }, true},
        {"no fail unrecorded", C::NoFailOff{}, {}, false},
        {"failed", C::Failed{}, [](PlayEntry& e) { e.detail.failed = true; }, true},
        {"not failed", C::Failed{}, [](PlayEntry& e) { e.detail.failed = false; }, false},
        {"failure unrecorded", C::Failed{}, {}, false},
        {"hype", C::HypeAtLeast{3}, [](PlayEntry& e) { e.detail.hype_activations = 3; }, true},
        {"hype short", C::HypeAtLeast{3}, [](PlayEntry& e) { e.detail.hype_activations = 2; },
         false},
        {"sustains held", C::SustainsHeldAtLeast{1},
         [](PlayEntry& e) { e.detail.sustains_held = 1; }, true},
        {"sustains unrecorded", C::SustainsHeldAtLeast{0}, {}, false},
        {"no sustain dropped", C::NoSustainDropped{},
         [](PlayEntry& e) { e.detail.sustains_dropped = 0; }, true},
        {"sustains dropped unrecorded", C::NoSustainDropped{}, {}, false},
        {"perfect share reached", C::PerfectShareAtLeast{0.8},
         [](PlayEntry& e) {
             // 80 of 80 + 10 + 5 + 5 = 100 notes are perfect, exactly the share of 0.8 that is
             // asked for.
             e.detail.perfect = 80;
             e.detail.great = 10;
             e.detail.good = 5;
             e.detail.miss = 5;
         },
         true},
        {"perfect share short", C::PerfectShareAtLeast{0.8},
         [](PlayEntry& e) {
             // One perfect fewer with the same total of 100 gives 0.79.
             e.detail.perfect = 79;
             e.detail.great = 11;
             e.detail.good = 5;
             e.detail.miss = 5;
         },
         false},
        {"perfect share of nothing", C::PerfectShareAtLeast{0.0},
         [](PlayEntry& e) {
             // All counts are recorded but add up to 0, so there is no share to compute, and the
             // condition fails even though it asks for 0.0.
             e.detail.perfect = 0;
             e.detail.great = 0;
             e.detail.good = 0;
             e.detail.miss = 0;
         },
         false},
        {"title word in capitals", C::TitleHasAny{night_words},
         [](PlayEntry& e) { e.title = "NACHTFAHRT"; }, true},
        {"title without the word", C::TitleHasAny{night_words}, {}, false},
        {"title lower-cased beyond ASCII", C::TitleHasAny{umlaut_words},
         [](PlayEntry& e) { e.title = "Viel ÄRGER"; }, true},
        {"empty word matches any title", C::TitleHasAny{empty_word}, {}, true},
        {"empty list matches none", C::TitleHasAny{}, {}, false},
        {"title prefix", C::TitleStartsWith{"[GS]"}, [](PlayEntry& e) { e.title = "[GS] Etude"; },
         true},
        {"title prefix in another case", C::TitleStartsWith{"[GS]"},
         [](PlayEntry& e) { e.title = "[gs] Etude"; }, false},
        {"on the date", C::OnDate{{10, 31}},
         [](PlayEntry& e) { e.started_ms = utc(2024, 10, 31, 23, 59); }, true},
        {"the day after", C::OnDate{{10, 31}},
         [](PlayEntry& e) { e.started_ms = utc(2024, 11, 1); }, false},
        {"on one of the dates", C::OnAnyDate{new_year},
         [](PlayEntry& e) { e.started_ms = utc(2025, 1, 1, 12); }, true},
        {"on none of the dates", C::OnAnyDate{new_year},
         [](PlayEntry& e) { e.started_ms = utc(2025, 1, 2); }, false},
        {"hour inside", C::HourBetween{0, 4},
         [](PlayEntry& e) { e.started_ms = utc(2024, 3, 9, 3, 59); }, true},
        {"hour at the end", C::HourBetween{0, 4},
         [](PlayEntry& e) { e.started_ms = utc(2024, 3, 9, 4, 0); }, false},
        {"saturday", C::OnWeekday{5}, {}, true},
        {"friday", C::OnWeekday{5}, [](PlayEntry& e) { e.started_ms -= day; }, false},
        {"imported file", C::ImportedFile{}, [](PlayEntry& e) { e.source = "file"; }, true},
        {"source in capitals", C::ImportedFile{}, [](PlayEntry& e) { e.source = "File"; }, false},
        {"exactly half, rounded up", C::AccuracyExactly{50},
         [](PlayEntry& e) { e.accuracy = 0.4996; }, true},
        {"exactly half, too low", C::AccuracyExactly{50}, [](PlayEntry& e) { e.accuracy = 0.4994; },
         false},
        {"exactly two thirds", C::AccuracyExactly{66.7},
         [](PlayEntry& e) { e.accuracy = 2.0 / 3.0; }, true},
        {"exactly NaN", C::AccuracyExactly{0}, [&](PlayEntry& e) { e.accuracy = nan; }, false},
        {"full speed", C::FullSpeed{}, [](PlayEntry& e) { e.speed_percent = 100; }, true},
        {"slowed down", C::FullSpeed{}, [](PlayEntry& e) { e.speed_percent = 90; }, false},
        {"speed unrecorded", C::FullSpeed{}, {}, false},
        {"alone", C::Alone{}, {}, true},
        {"alone with two", C::Alone{}, [](PlayEntry& e) { e.players = 2; }, false},
        {"with others", C::WithOthers{}, [](PlayEntry& e) { e.players = 2; }, true},
        {"nobody counted is neither", C::WithOthers{}, [](PlayEntry& e) { e.players = 0; }, false},
        {"drift early", C::DriftEarly{}, [](PlayEntry& e) { e.detail.mean_offset_ms = -0.1; },
         true},
        {"drift zero is not early", C::DriftEarly{},
         [](PlayEntry& e) { e.detail.mean_offset_ms = 0.0; }, false},
        {"drift late", C::DriftLate{}, [](PlayEntry& e) { e.detail.mean_offset_ms = 0.1; }, true},
        {"drift zero is not late", C::DriftLate{},
         [](PlayEntry& e) { e.detail.mean_offset_ms = 0.0; }, false},
        {"phrases", C::PhrasesAtLeast{1}, [](PlayEntry& e) { e.detail.phrases_completed = 1; },
         true},
        {"no phrase", C::PhrasesAtLeast{1}, [](PlayEntry& e) { e.detail.phrases_completed = 0; },
         false},
        {"song short enough", C::SongAtMost{120}, [](PlayEntry& e) { e.track_s = 120.0; }, true},
        {"song too long", C::SongAtMost{120}, [](PlayEntry& e) { e.track_s = 120.5; }, false},
        {"song length unknown, at most", C::SongAtMost{120},
         [](PlayEntry& e) { e.track_s.reset(); }, false},
        {"score", C::ScoreAtLeast{10000}, [](PlayEntry& e) { e.score = 10000; }, true},
        {"score short", C::ScoreAtLeast{10000}, [](PlayEntry& e) { e.score = 9999; }, false},
    };
    // Marks the kinds that have a case, so a condition added later without one fails the loop at
    // the end.
    std::vector<bool> kinds_seen(Condition::kind_count, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kinds_seen[c.condition.kind.index()] = true;
        const Condition list[] = {c.condition};
        // The list holds a single condition, so the result is that of this condition alone.
        EXPECT_EQ(passes(run(c.edit), me, list), c.want);
    }
    for (std::size_t kind = 0; kind < Condition::kind_count; ++kind) {
        EXPECT_TRUE(kinds_seen[kind]) << "no case for condition kind " << kind;
    }
}

TEST(Conditions, TestThePlayersOwnPart) {
    using C = Condition;
    const Condition accurate[] = {C::AccuracyAtLeast{0.9}};
    // The friend reached 0.99 and `me` 0.5 in the same run, so the answer shows whose part was
    // tested.
    const PlayEntry as_co_player = run([](PlayEntry& e) {
        e.player = friend_id;
        e.accuracy = 0.99;
        e.co_players = {RunPart{me, 10, 0.5, {}}};
    });
    EXPECT_FALSE(passes(as_co_player, me, accurate));
    EXPECT_TRUE(passes(as_co_player, friend_id, accurate));

    // `me` is both the owner of the entry and one of its co-players. The owner's 0.95 counts, not
    // the 0.5 of the part.
    const PlayEntry named_twice = run([](PlayEntry& e) {
        e.accuracy = 0.95;
        e.co_players = {RunPart{me, 10, 0.5, {}}};
    });
    EXPECT_TRUE(passes(named_twice, me, accurate));

    // An empty condition list passes whatever it is given, so this shows that taking part is
    // checked separately from the conditions.
    EXPECT_FALSE(passes(run(), 99, {})) << "a run without the player passes nothing";
    EXPECT_TRUE(passes(run(), me, {})) << "no conditions admit any run of the player";
}

TEST(Rules, EachKindGivesItsValueTargetAndFraction) {
    using R = Rule;
    using C = Condition;
    struct Case {
        const char* name;
        Rule rule;
        std::vector<PlayEntry> log;
        // Given as fraction, value and target, in this order.
        AchievementProgress want;
    };
    // Two nested rules, one for Saturday and one for Sunday, so AllOf has a target of 2 and counts
    // the rules that are met.
    static constexpr Rule weekend[] = {
        R::AnyRun{{C::Finished{}, C::OnWeekday{5}}},
        R::AnyRun{{C::Finished{}, C::OnWeekday{6}}},
    };
    const auto t = saturday_evening;
    // The inner lambda copies its value, because the edit is called after this helper has returned
    // and its parameter is gone.
    const auto played = [](double s) { return [s](PlayEntry& e) { e.played_s = s; }; };
    const auto titled = [](std::string title) {
        return [title](PlayEntry& e) { e.title = title; };
    };
    const auto unfinished = [](PlayEntry& e) { e.completed = false; };
    // The difficulty can be set too, since some rules compare runs only within one difficulty.
    const auto at_accuracy = [](double a, const char* difficulty = "hard") {
        return [a, difficulty](PlayEntry& e) {
            e.accuracy = a;
            e.difficulty = difficulty;
        };
    };
    const auto failing = [](PlayEntry& e) {
        e.completed = false;
        e.detail.failed = true;
    };
    // The fraction is value over target, kept between 0 and 1, while the value stays as it is: -50
    // of 3600 gives 0, 30 of 10 gives 1. The day streak has runs on days 0, 1, 3, 4, 4 and 5; its
    // longest chain is 3 to 5, so 3 of 5. The stint has gaps of 30 and 31 minutes with a limit of
    // 30, so the second gap breaks it at two runs.
    const Case cases[] = {
        {"total seconds, half way",
         R::Total{Measure::SecondsPlayed, 3600},
         {run_at(t, played(1000)), run_at(t + 1, played(800))},
         {0.5, 1800, 3600}},
        {"total below zero clamps the fraction",
         R::Total{Measure::SecondsPlayed, 3600},
         {run_at(t, played(-50))},
         {0.0, -50, 3600}},
        {"total target raised to one", R::Total{Measure::RunsStarted, 0}, {}, {0, 0, 1}},
        {"total of unfinished runs too",
         R::Total{Measure::RunsStarted, 10},
         {run_at(t, unfinished), run_at(t + 1)},
         {0.2, 2, 10}},
        {"total finished",
         R::Total{Measure::SongsFinished, 10},
         {run_at(t, unfinished), run_at(t + 1)},
         {0.1, 1, 10}},
        {"total hits of the recorded counts",
         R::Total{Measure::NotesHit, 100},
         {run_at(t,
                 [](PlayEntry& e) {
                     // Hits are 10 + 5 = 15: the misses are left out and the unrecorded `good`
                     // adds nothing.
                     e.detail.perfect = 10;
                     e.detail.great = 5;
                     e.detail.miss = 7;
                 })},
         {0.15, 15, 100}},
        {"total perfects capped at one",
         R::Total{Measure::Perfects, 10},
         {run_at(t, [](PlayEntry& e) { e.detail.perfect = 30; })},
         {1, 30, 10}},
        {"total score of a co-player part",
         R::Total{Measure::Score, 1000},
         {run_at(t,
                 [](PlayEntry& e) {
                     // The entry's own score of 5000 is the friend's; only the 250 of the
                     // co-player part goes to the total.
                     e.player = friend_id;
                     e.co_players = {RunPart{me, 250, 0.5, {}}};
                 })},
         {0.25, 250, 1000}},
        {"total hype",
         R::Total{Measure::HypeActivations, 4},
         {run_at(t, [](PlayEntry& e) { e.detail.hype_activations = 1; }), run_at(t + 1)},
         {0.25, 1, 4}},
        {"total phrases",
         R::Total{Measure::PhrasesCompleted, 4},
         {run_at(t, [](PlayEntry& e) { e.detail.phrases_completed = 2; })},
         {0.5, 2, 4}},
        {"total sustains",
         R::Total{Measure::SustainsHeld, 4},
         {run_at(t, [](PlayEntry& e) { e.detail.sustains_held = 3; })},
         {0.75, 3, 4}},
        {"any run, none passes", R::AnyRun{{C::Finished{}}}, {run_at(t, unfinished)}, {0, 0, 1}},
        {"any run, one passes",
         R::AnyRun{{C::Finished{}}},
         {run_at(t, unfinished), run_at(t + 1)},
         {1, 1, 1}},
        {"run count",
         R::RunCount{4, {C::Finished{}}},
         {run_at(t), run_at(t + 1, unfinished), run_at(t + 2)},
         {0.5, 2, 4}},
        {"run count of zero asks for one", R::RunCount{0, {C::Finished{}}}, {}, {0, 0, 1}},
        {"distinct songs, title and artist exactly",
         R::Distinct{DistinctBy::Songs, 4, {}},
         {run_at(t), run_at(t + 1), run_at(t + 2, [](PlayEntry& e) { e.artist = "band"; }),
          run_at(t + 3, titled("song"))},
         {0.75, 3, 4}},
        {"distinct artists, lower-cased",
         R::Distinct{DistinctBy::Artists, 4, {}},
         {run_at(t, [](PlayEntry& e) { e.artist = "ÄRZTE"; }),
          run_at(t + 1, [](PlayEntry& e) { e.artist = "ärzte"; }),
          run_at(t + 2, [](PlayEntry& e) { e.artist = "Other"; })},
         {0.5, 2, 4}},
        {"distinct genres, none gives no key",
         R::Distinct{DistinctBy::Genres, 2, {}},
         {run_at(t, [](PlayEntry& e) { e.genre = "Rock"; }),
          run_at(t + 1, [](PlayEntry& e) { e.genre = "rock"; }), run_at(t + 2)},
         {0.5, 1, 2}},
        {"distinct months over years",
         R::Distinct{DistinctBy::Months, 3, {}},
         {run_at(utc(2024, 1, 5)), run_at(utc(2024, 1, 31)), run_at(utc(2025, 1, 1))},
         {2.0 / 3.0, 2, 3}},
        {"distinct keys of passing runs only",
         R::Distinct{DistinctBy::Songs, 2, {C::Finished{}}},
         {run_at(t), run_at(t + 1,
                            [](PlayEntry& e) {
                                // A new title would be a second key, but the run is unfinished and
                                // fails the condition, so the value stays at 1.
                                e.title = "Other";
                                e.completed = false;
                            })},
         {0.5, 1, 2}},
        {"days", R::Days{5}, {run_at(t), run_at(t + 1), run_at(t + day)}, {0.4, 2, 5}},
        {"day streak",
         R::DayStreak{5},
         {run_at(t), run_at(t + day), run_at(t + 3 * day), run_at(t + 4 * day),
          run_at(t + 4 * day + 1), run_at(t + 5 * day)},
         {0.6, 3, 5}},
        {"same song finished",
         R::SameSongFinished{4},
         {run_at(t), run_at(t + 1), run_at(t + 2, unfinished), run_at(t + 3, titled("Other"))},
         {0.5, 2, 4}},
        {"back to back counts unfinished runs",
         R::BackToBack{3},
         {run_at(t), run_at(t + 1, unfinished), run_at(t + 2, titled("Other")), run_at(t + 3)},
         {2.0 / 3.0, 2, 3}},
        {"all difficulties as exact texts",
         R::AllDifficulties{},
         {run_at(t, at_accuracy(0.5, "easy")), run_at(t + 1, at_accuracy(0.5, "hard")),
          run_at(t + 2, at_accuracy(0.5, "Hard")),
          run_at(t + 3,
                 [](PlayEntry& e) {
                     // The three that count are `easy`, `hard` and `Hard`, each as a text of its
                     // own. The expert run is unfinished and adds none.
                     e.difficulty = "expert";
                     e.completed = false;
                 })},
         {0.75, 3, 4}},
        {"stint, a gap equal to the limit continues",
         R::Stint{3, 30},
         {run_at(t), run_at(t + 30 * minute), run_at(t + 61 * minute)},
         {2.0 / 3.0, 2, 3}},
        {"stint of one run", R::Stint{3, 30}, {run_at(t)}, {1.0 / 3.0, 1, 3}},
        {"improve falls short",
         R::Improve{0.2},
         {run_at(t, at_accuracy(0.5)), run_at(t + 1, at_accuracy(0.6)),
          run_at(t + 2, at_accuracy(0.79))},
         {0, 0, 1}},
        {"improve achieved",
         R::Improve{0.2},
         {run_at(t, at_accuracy(0.5)), run_at(t + 1, at_accuracy(0.75))},
         {1, 1, 1}},
        {"improve needs the same difficulty",
         R::Improve{0.2},
         {run_at(t, at_accuracy(0.5, "hard")), run_at(t + 1, at_accuracy(0.75, "expert"))},
         {0, 0, 1}},
        {"improve keys on the artist and difficulty texts as given",
         R::Improve{0.2},
         {run_at(t,
                 [](PlayEntry& e) {
                     // Joined with line breaks, artist and difficulty would read the same in both
                     // runs. The accuracy rises by 0.25, enough for the rule, so the expected 0
                     // shows that the two texts are kept apart.
                     e.artist = "Band\nhard";
                     e.difficulty = "x";
                     e.accuracy = 0.5;
                 }),
          run_at(t + 1,
                 [](PlayEntry& e) {
                     // Together with the artist `Band` this spells out the same joined text as the
                     // run before.
                     e.difficulty = "hard\nx";
                     e.accuracy = 0.75;
                 })},
         {0, 0, 1}},
        {"improve ignores unfinished runs",
         R::Improve{0.2},
         {run_at(t,
                 [](PlayEntry& e) {
                     // Counting this run would give a rise from 0.1 to 0.5 and meet the rule; the
                     // finished runs rise only from 0.5 to 0.6.
                     e.accuracy = 0.1;
                     e.completed = false;
                 }),
          run_at(t + 1, at_accuracy(0.5)), run_at(t + 2, at_accuracy(0.6))},
         {0, 0, 1}},
        {"comeback too soon", R::Comeback{30}, {run_at(t), run_at(t + 30 * day - 1)}, {0, 0, 1}},
        {"comeback after the limit", R::Comeback{30}, {run_at(t), run_at(t + 30 * day)}, {1, 1, 1}},
        {"comeback with one run", R::Comeback{0}, {run_at(t)}, {0, 0, 1}},
        {"redemption", R::Redemption{}, {run_at(t, failing), run_at(t + 1)}, {1, 1, 1}},
        {"redemption in the wrong order",
         R::Redemption{},
         {run_at(t), run_at(t + 1, failing)},
         {0, 0, 1}},
        {"one run cannot fail and redeem",
         R::Redemption{},
         {run_at(t, [](PlayEntry& e) { e.detail.failed = true; })},
         {0, 0, 1}},
        {"redemption of another song",
         R::Redemption{},
         {run_at(t, failing), run_at(t + 1, titled("Other"))},
         {0, 0, 1}},
        {"all of, Saturday only", R::AllOf{weekend}, {run_at(t)}, {0.5, 1, 2}},
        {"all of, both days", R::AllOf{weekend}, {run_at(t), run_at(t + day)}, {1, 2, 2}},
        {"all of, no runs", R::AllOf{weekend}, {}, {0, 0, 2}},
    };
    // As with the conditions, a rule kind without a case makes the test fail.
    std::vector<bool> kinds_seen(Rule::kind_count, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kinds_seen[c.rule.kind.index()] = true;
        const std::vector<const PlayEntry*> list = runs(c.log, me);
        // Both ways are held against the same expected value, so an error shows which of them is
        // wrong.
        const AchievementProgress literal = progress_of(c.rule, list, me);
        EXPECT_TRUE(same_progress(literal, c.want)) << show(literal) << " want " << show(c.want);
        const AchievementProgress incremental = tracked(c.rule, list);
        EXPECT_TRUE(same_progress(incremental, c.want))
            << show(incremental) << " want " << show(c.want);
    }
    for (std::size_t kind = 0; kind < Rule::kind_count; ++kind) {
        EXPECT_TRUE(kinds_seen[kind]) << "no case for rule kind " << kind;
    }
}

TEST(Evaluate, GivesNothingForAPlayerWithoutRuns) {
    // One run belongs to the friend alone and the other is an autopilot run of `me`, so the log is
    // not empty but the player's list is.
    const std::vector<PlayEntry> log = {run([](PlayEntry& e) { e.player = friend_id; }),
                                        run([](PlayEntry& e) { e.autopilot = true; })};
    const auto progress = evaluate(log, me);
    // Stops here on a different size, because the loop reads both lists by the same index.
    ASSERT_EQ(progress.size(), CATALOGUE.size());
    for (std::size_t i = 0; i < progress.size(); ++i) {
        SCOPED_TRACE(CATALOGUE[i].id);
        EXPECT_EQ(progress[i].value, 0.0);
        EXPECT_EQ(progress[i].fraction, 0.0);
        // A target of at least 1 keeps the fraction from being a division by zero.
        EXPECT_GE(progress[i].target, 1.0);
    }
    EXPECT_TRUE(earned_at(log, me).empty());
}

TEST(Evaluate, NeverCountsAutopilotRuns) {
    std::vector<PlayEntry> log;
    for (int i = 0; i < 20; ++i) {
        // Twenty runs on twenty days in a row would move many rules, such as totals, days and
        // streaks, if they were counted.
        log.push_back(run_at(saturday_evening + static_cast<std::uint64_t>(i) * day,
                             [](PlayEntry& e) { e.autopilot = true; }));
    }
    const auto progress = evaluate(log, me);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].value, 0.0) << CATALOGUE[i].id;
    }
}

TEST(EarnedAt, StampsTheRunThatFirstEarnedIt) {
    const auto t = saturday_evening;
    // In start order these are two unfinished runs at 0 and 1 minute, then finished ones at 3 and
    // 4 minutes. The stamps below follow that order and not the order of the log.
    const std::vector<PlayEntry> log = {
        run_at(t + 3 * minute),
        run_at(t, [](PlayEntry& e) { e.completed = false; }),
        run_at(t + 4 * minute),
        run_at(t + minute, [](PlayEntry& e) { e.completed = false; }),
    };
    const auto earned = earned_at(log, me);
    const auto stamp_of = [&](std::string_view id) -> std::optional<std::uint64_t> {
        for (const EarnedAchievement& e : earned) {
            if (e.id == id) {
                return e.started_ms;
            }
        }
        // No stamp means the achievement was not earned, which keeps it apart from a stamp of 0.
        return std::nullopt;
    };
    EXPECT_EQ(stamp_of("first_run"), t);
    EXPECT_EQ(stamp_of("first_finish"), t + 3 * minute) << "the third run in start order";
    // The third run in start order completes both this and the next one, whether or not the
    // earlier two were finished.
    EXPECT_EQ(stamp_of("ritual_session_3"), t + 3 * minute);
    EXPECT_EQ(stamp_of("odd_three_in_row"), t + 3 * minute);
    EXPECT_EQ(stamp_of("end_runs_10"), std::nullopt);
    for (std::size_t i = 1; i < earned.size(); ++i) {
        // Both references point into the same table, so a lower address means an earlier record.
        // The strict comparison also rules out an id listed twice.
        EXPECT_LT(&achievement(earned[i - 1].id), &achievement(earned[i].id)) << "catalogue order";
    }
}

TEST(EarnedAt, DecidesOverAllRunsWhenATotalFallsBack) {
    const auto t = saturday_evening;
    const auto played = [](double s) { return [s](PlayEntry& e) { e.played_s = s; }; };
    struct Case {
        const char* name;
        std::vector<PlayEntry> log;
        std::optional<std::uint64_t> want;
    };
    // The achievement read below needs 3600 seconds. 3000 + 600 reaches it with the second run;
    // 3600 - 1 ends below it and earns nothing; 3600 - 1 + 1 ends on it, and the stamp is that of
    // the first run, where it was first reached. A sum with NaN stays NaN whatever is added.
    const Case cases[] = {
        {"reached and kept", {run_at(t, played(3000)), run_at(t + 1, played(600))}, t + 1},
        {"reached, then lost", {run_at(t, played(3600)), run_at(t + 1, played(-1))}, std::nullopt},
        {"reached, lost and regained",
         {run_at(t, played(3600)), run_at(t + 1, played(-1)), run_at(t + 2, played(1))},
         t},
        {"a NaN sum never comes back",
         {run_at(t, played(std::numeric_limits<double>::quiet_NaN())), run_at(t + 1, played(7200))},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::uint64_t> got;
        for (const EarnedAchievement& e : earned_at(c.log, me)) {
            if (e.id == "end_hours_1") {
                got = e.started_ms;
            }
        }
        EXPECT_EQ(got, c.want);
        // The same logs are replayed for the whole catalogue, so the fallback to all runs is
        // checked beyond the one achievement.
        EXPECT_EQ(earned_at(c.log, me), earned_at_by_prefixes(c.log, me));
    }
}

TEST(CatalogueRules, WeekendNeedsBothDays) {
    const Achievement& weekend = achievement("cal_weekend");
    // Two Saturdays a week apart meet the same nested rule twice, which still counts once: 1 of 2.
    const std::vector<PlayEntry> saturdays = {run_at(saturday_evening),
                                              run_at(saturday_evening + 7 * day)};
    const auto p = progress_of(weekend.rule, runs(saturdays, me), me);
    EXPECT_TRUE(same_progress(p, {0.5, 1, 2})) << show(p);
    const std::vector<PlayEntry> both = {run_at(saturday_evening), run_at(saturday_evening + day)};
    EXPECT_EQ(progress_of(weekend.rule, runs(both, me), me).fraction, 1.0);
}

TEST(CatalogueRules, MatchTitlesAsStoredOrLowerCased) {
    struct Case {
        const char* id;
        const char* title;
        std::uint64_t started_ms;
        bool want;
    };
    // The prefix is compared as stored, so `[gs]` fails, while title words are matched without
    // regard to capitals. The last two rows each break one half of the Valentine rule, first the
    // date and then the title.
    const Case cases[] = {
        {"odd_guitar_study", "[GS] Minuet", saturday_evening, true},
        {"odd_guitar_study", "[gs] Minuet", saturday_evening, false},
        {"cal_valentine", "I LOVE You", utc(2024, 2, 14, 12), true},
        {"cal_valentine", "I LOVE You", utc(2024, 2, 15, 12), false},
        {"cal_valentine", "Nothing Here", utc(2024, 2, 14, 12), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " / " + c.title);
        const std::vector<PlayEntry> log = {
            run_at(c.started_ms, [&](PlayEntry& e) { e.title = c.title; })};
        EXPECT_EQ(progress_of(achievement(c.id).rule, runs(log, me), me).fraction >= 1.0, c.want);
    }
}

// A varied history: several songs and artists (some differing only in case),
// difficulty texts outside the four, counts recorded or not, co-player parts,
// practice and autopilot runs, negative seconds, gaps from seconds to months.
std::vector<PlayEntry> random_history(std::uint32_t seed, std::size_t count) {
    // The engine's sequence is fixed by the standard, and the helpers take remainders instead of
    // library distributions, whose results may differ, so a seed gives the same history
    // everywhere. Each draw moves the sequence on: adding or reordering one changes everything
    // after it.
    std::mt19937_64 rng(seed);
    // Gives 0 to `n - 1`; `n` must not be 0.
    const auto pick = [&](auto n) { return static_cast<std::size_t>(rng() % n); };
    const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    const std::vector<std::string> titles = {"Night Drive", "Fire Dance", "[GS] Study",
                                             "Love Me",     "Ärger",      "Plain"};
    const std::vector<std::string> artists = {"Band", "band", "Ärzte", "ÄRZTE", "Solo"};
    const std::vector<std::string> difficulties = {"easy", "medium", "hard", "expert", "Hard"};
    const std::vector<std::string> genres = {"Rock", "rock", "Pop", "Jazz", "Metal"};
    // 20 and 31 minutes lie on either side of a half-hour limit, and the longer gaps break day
    // streaks or make room for comebacks.
    const std::uint64_t gaps[] = {10'000, 20 * minute, 31 * minute, 5 * 3'600'000ULL,
                                  day,    3 * day,     40 * day};
    std::vector<PlayEntry> log;
    // Starts just before the turn of the year, so the dates soon cross into a new month and year.
    std::uint64_t t = utc(2023, 12, 30, 22);
    const auto count_or_none = [&](std::uint32_t max) -> std::optional<std::uint32_t> {
        if (chance(20)) {
            return std::nullopt;
        }
        // The upper bound is included, hence the `+ 1`; about one count in five is left
        // unrecorded.
        return static_cast<std::uint32_t>(rng() % (max + 1));
    };
    for (std::size_t i = 0; i < count; ++i) {
        t += gaps[pick(std::size(gaps))];
        PlayEntry e;
        e.title = titles[pick(titles.size())];
        e.artist = artists[pick(artists.size())];
        e.difficulty = difficulties[pick(difficulties.size())];
        // Now and then an earlier stamp, so the log is not in start order.
        e.started_ms = chance(10) ? t - 2 * day : t;
        // Some runs take seconds away, so totals can fall below a target they had reached.
        e.played_s = chance(5) ? -30.0 : static_cast<double>(30 + pick(600));
        if (chance(80)) {
            e.track_s = static_cast<double>(60 + pick(700));
        }
        e.completed = chance(70);
        e.players = 1 + pick(3);
        e.practice = chance(15);
        e.autopilot = chance(5);
        e.score = 1000 * pick(150);
        // Exact halves are drawn more often than the steps of 0.001 would give them, so that rules
        // on an exact accuracy are met.
        e.accuracy = chance(10) ? 0.5 : static_cast<double>(pick(1001)) / 1000.0;
        e.source = chance(40) ? "file" : "library";
        RunDetail d;
        d.best_streak = count_or_none(1200);
        d.perfect = count_or_none(900);
        d.great = count_or_none(100);
        d.good = count_or_none(50);
        // Zero is drawn on its own first, since it would otherwise be rare among 0 to 20 and runs
        // without a miss hardly occur.
        d.miss = chance(30) ? std::optional<std::uint32_t>(0) : count_or_none(20);
        d.overstrums = chance(30) ? std::optional<std::uint32_t>(0) : count_or_none(60);
        if (chance(70)) {
            // Gives -5.0 to 5.0 in steps of 0.25. The cast to int comes before the subtraction, as
            // an unsigned value below 20 would wrap.
            d.mean_offset_ms = static_cast<double>(static_cast<int>(pick(41)) - 20) / 4.0;
        }
        d.hype_activations = count_or_none(7);
        d.phrases_completed = count_or_none(9);
        d.sustains_held = count_or_none(60);
        d.sustains_dropped = chance(40) ? std::optional<std::uint32_t>(0) : count_or_none(3);
        if (chance(50)) {
            d.failed = chance(30);
        }
        if (chance(50)) {
            e.genre = genres[pick(genres.size())];
        }
        if (chance(50)) {
            e.tap_mode = chance(50);
        }
        if (chance(50)) {
            e.no_fail = chance(50);
        }
        if (chance(60)) {
            e.speed_percent = chance(70) ? 100 : 80;
        }
        // The player's own run, a friend's run with the player as co-player,
        // or a run the player is not in.
        const std::size_t whose = pick(10);
        // Seven in ten entries are the player's own, two are a friend's with the player in them,
        // and one is the friend's alone.
        if (whose < 7) {
            e.player = me;
            e.detail = d;
        } else if (whose < 9) {
            e.player = friend_id;
            // The details go into the player's part and not into the entry, so a rule that reads
            // the wrong place gives a different result.
            e.co_players = {RunPart{me, 1000 * pick(150), 0.9, d}};
        } else {
            e.player = friend_id;
        }
        log.push_back(e);
    }
    return log;
}

TEST(EarnedAt, AgreesWithReplayingEveryPrefixOnVariedHistories) {
    for (const std::uint32_t seed : {1U, 2U, 3U, 4U}) {
        SCOPED_TRACE(seed);
        const std::vector<PlayEntry> log = random_history(seed, 160);
        // Kept for the whole-list evaluation below, while `evaluate` and `earned_at` start from
        // the raw log and do their own picking.
        const std::vector<const PlayEntry*> list = runs(log, me);
        const auto progress = evaluate(log, me);
        for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
            const AchievementProgress literal = progress_of(CATALOGUE[i].rule, list, me);
            // Compares value and target as well as the fraction, so two ways that merely agree on
            // whether a rule is met are not enough.
            EXPECT_TRUE(same_progress(progress[i], literal))
                << CATALOGUE[i].id << ": " << show(progress[i]) << " want " << show(literal);
        }
        const auto earned = earned_at(log, me);
        // Checks ids, stamps and their order at once against the plain replay of the prefixes.
        EXPECT_EQ(earned, earned_at_by_prefixes(log, me));
        // The histories are meant to earn a good part of the catalogue, so
        // that the comparison covers every kind of rule.
        EXPECT_GT(earned.size(), 100U);
    }
}

} // namespace
} // namespace tavelark::core

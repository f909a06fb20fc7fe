/*
 * Turns a play log into achievement progress and the times achievements were earned. `assess`
 * takes the player's runs in start order, builds one `RunTable` from them and pushes each run
 * through one tracker per catalogue entry, noting the start of the first run that brings a
 * fraction to 1. `evaluate` and `earned_at` each hand back one half of that result. `progress_of`
 * works a single rule out the long way through `Literal`, which builds its own facts and walks the
 * whole list per rule. The run lists and facts hold pointers into the caller's log, so the log
 * must outlive them.
 */
#include "core/achievements.hpp"

#include "core/achievement_eval.hpp"
#include "core/numeric.hpp"
#include "core/overloaded.hpp"
#include "core/player.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace tavelark::core {

namespace {

constexpr std::uint64_t ms_per_day = 86'400'000;

// A gap of at most `limit` milliseconds; a negative limit admits none.
bool gap_within(std::uint64_t gap, std::int64_t limit) {
    // The sign is tested before the cast, since -1 cast to unsigned would become the largest value
    // and admit every gap.
    return limit >= 0 && gap <= static_cast<std::uint64_t>(limit);
}

// A gap of at least `limit` milliseconds; a limit of 0 or less admits every gap.
bool gap_at_least(std::uint64_t gap, std::int64_t limit) {
    // As above, the sign comes first: a cast negative limit would turn into a huge one and refuse
    // nearly every gap.
    return limit <= 0 || gap >= static_cast<std::uint64_t>(limit);
}

// Needs all four counts present, so call `all_judged` first; reading an empty optional is
// undefined. Widening the first term makes the whole addition run in 64 bits.
std::uint64_t judged_sum(const RunDetail& d) {
    return std::uint64_t{*d.perfect} + *d.great + *d.good + *d.miss;
}

// Asks whether the counts were recorded, not whether they are above zero: a miss count of 0 is
// present.
bool all_judged(const RunDetail& d) {
    return d.perfect && d.great && d.good && d.miss;
}

// Unlike `judged_sum`, this accepts missing counts and takes them as 0, and it leaves misses out.
std::uint64_t hits(const RunDetail& d) {
    return std::uint64_t{d.perfect.value_or(0)} + d.great.value_or(0) + d.good.value_or(0);
}

// Tests one condition. A fact held in an optional that the run lacks makes its condition fail, so
// unknown never passes as met, not even for "no miss". `part.detail` is dereferenced up front and
// must not be null. There is no catch-all handler, so a new condition kind does not compile until
// it gets one here.
bool holds(const Condition& condition, const RunFacts& run) {
    const PlayEntry& e = *run.entry;
    const RunDetail& d = *run.part.detail;
    return std::visit(
        Overloaded{
            [&](const Condition::Finished&) { return e.completed; },
            [&](const Condition::AccuracyAtLeast& c) { return run.part.accuracy >= c.min; },
            [&](const Condition::StreakAtLeast& c) {
                return d.best_streak && *d.best_streak >= c.min;
            },
            [&](const Condition::DifficultyIs& c) {
                // A text that names no difficulty gives an empty result, which equals no wanted
                // difficulty.
                return difficulty_from_name(e.difficulty) == c.difficulty;
            },
            [&](const Condition::DifficultyAtLeast& c) {
                const auto difficulty = difficulty_from_name(e.difficulty);
                // Relies on the difficulty values being ordered from lower to higher.
                return difficulty && *difficulty >= c.difficulty;
            },
            [&](const Condition::NoMiss&) { return d.miss && *d.miss == 0; },
            [&](const Condition::NoOverstrum&) { return d.overstrums && *d.overstrums == 0; },
            [&](const Condition::DriftWithin& c) {
                // The limit applies to both sides and is inclusive: with a maximum of 12, offsets
                // of -12 and 12 both pass.
                return d.mean_offset_ms && std::fabs(*d.mean_offset_ms) <= c.max_ms;
            },
            [&](const Condition::JudgedAtLeast& c) {
                return all_judged(d) && judged_sum(d) >= c.min;
            },
            [&](const Condition::OverstrumsAtLeast& c) {
                return d.overstrums && *d.overstrums >= c.min;
            },
            [&](const Condition::MoreOverstrumsThanHits&) {
                // Missing hit counts are taken as 0 here, so one overstrum is enough when no hits
                // were recorded.
                return d.overstrums && *d.overstrums > hits(d);
            },
            [&](const Condition::SongAtLeast& c) { return e.track_s && *e.track_s >= c.min_s; },
            [&](const Condition::NotPractice&) { return !e.practice; },
            [&](const Condition::TapAssistOff&) { return e.tap_mode && !*e.tap_mode; },
            [&](const Condition::NoFailOff&) { return e.no_fail && !*e.no_fail; },
            [&](const Condition::Failed&) { return d.failed && *d.failed; },
            [&](const Condition::HypeAtLeast& c) {
                return d.hype_activations && *d.hype_activations >= c.min;
            },
            [&](const Condition::SustainsHeldAtLeast& c) {
                return d.sustains_held && *d.sustains_held >= c.min;
            },
            [&](const Condition::NoSustainDropped&) {
                return d.sustains_dropped && *d.sustains_dropped == 0;
            },
            [&](const Condition::PerfectShareAtLeast& c) {
                // Must come before `judged_sum`, which reads all four counts unchecked.
                if (!all_judged(d)) {
                    return false;
                }
                const std::uint64_t sum = judged_sum(d);
                // A run with nothing judged fails here before the division by zero. With 95
                // perfects out of 100 judged the share is 0.95.
                return sum > 0 &&
                       static_cast<double>(*d.perfect) / static_cast<double>(sum) >= c.min;
            },
            [&](const Condition::TitleHasAny& c) {
                // Matches anywhere in the title, even inside a longer word: "art" is found in
                // "start". The title is lower-cased but the words are not, so they have to be
                // given in lower case. An empty word list matches nothing.
                return std::any_of(c.words.begin(), c.words.end(), [&](std::string_view word) {
                    return run.title_lower.find(word) != std::string_view::npos;
                });
            },
            [&](const Condition::TitleStartsWith& c) { return e.title.starts_with(c.prefix); },
            [&](const Condition::OnDate& c) {
                // The year is left out, so the date comes round every year.
                return run.calendar.month == c.date.month && run.calendar.day == c.date.day;
            },
            [&](const Condition::OnAnyDate& c) {
                return std::any_of(c.dates.begin(), c.dates.end(), [&](const MonthDay& date) {
                    return run.calendar.month == date.month && run.calendar.day == date.day;
                });
            },
            [&](const Condition::HourBetween& c) {
                // The upper hour is excluded: 22 to 24 covers 22:00 up to midnight. A span written
                // across midnight, such as 22 to 4, matches no hour.
                return c.from <= run.calendar.hour && run.calendar.hour < c.to;
            },
            [&](const Condition::OnWeekday& c) { return run.calendar.weekday == c.weekday; },
            [&](const Condition::ImportedFile&) { return e.source == "file"; },
            [&](const Condition::AccuracyExactly& c) {
                // Equal to a tenth of a percent: both sides in tenths, rounded
                // half away from zero. NaN compares unequal.
                return std::round(run.part.accuracy * 100.0 * 10.0) == std::round(c.percent * 10.0);
            },
            [&](const Condition::FullSpeed&) { return e.speed_percent && *e.speed_percent == 100; },
            [&](const Condition::Alone&) { return e.players == 1; },
            [&](const Condition::WithOthers&) { return e.players > 1; },
            [&](const Condition::DriftEarly&) {
                // A mean of exactly 0 counts as neither early nor late.
                return d.mean_offset_ms && *d.mean_offset_ms < 0.0;
            },
            [&](const Condition::DriftLate&) {
                return d.mean_offset_ms && *d.mean_offset_ms > 0.0;
            },
            [&](const Condition::PhrasesAtLeast& c) {
                return d.phrases_completed && *d.phrases_completed >= c.min;
            },
            [&](const Condition::SongAtMost& c) { return e.track_s && *e.track_s <= c.max_s; },
            [&](const Condition::ScoreAtLeast& c) { return run.part.score >= c.min; },
        },
        condition.kind);
}

// At least 1, so that `counted` never divides by zero; a rule with count 0 therefore still needs
// one.
double count_target(std::uint64_t count) {
    return static_cast<double>(std::max<std::uint64_t>(count, 1));
}

// Only the fraction is capped. 7 out of 5 gives fraction 1, value 7 and target 5. The target must
// be above zero.
AchievementProgress counted(double value, double target) {
    return {std::min(value / target, 1.0), value, target};
}

// For yes-or-no rules: the target is 1, so fraction and value are the same number.
AchievementProgress reached(bool achieved) {
    const double value = achieved ? 1.0 : 0.0;
    return {value, value, 1.0};
}

// From-scratch evaluation of one rule over a run list, as the rule table
// defines it. The one-pass trackers must agree with this on every prefix.
class Literal {
public:
    // Keeps the order it is given and does not drop autopilot runs; `runs` takes care of both. The
    // rules on gaps, streaks and improvement below count on ascending start times.
    Literal(std::span<const PlayEntry* const> runs, std::uint64_t player) {
        for (const PlayEntry* run : runs) {
            const auto part = player_part(*run, player);
            if (!part) {
                continue; // not the player's run: nothing to count
            }
            // Each text sits in its own allocation because the facts keep a view of it. Strings
            // stored directly in the vector would move when it grows, and the views of short ones
            // would dangle.
            titles_.push_back(std::make_unique<std::string>(lower_name(run->title)));
            facts_.push_back(single_run_facts(*run, *part, *titles_.back()));
        }
    }

    // Picks the `eval` overload for the rule's kind. `AllOf` comes back through here for its
    // sub-rules, so rules can nest.
    AchievementProgress operator()(const Rule& rule) const {
        return std::visit([&](const auto& r) { return eval(r); }, rule.kind);
    }

private:
    // (title, artist) as one text: both lengths lead, so that no two pairs
    // share a key and a difficulty text can follow it unambiguously.
    static std::string song_key(const PlayEntry& e) {
        // Title "ab" with artist "c" gives "2:1:abc", while "a" with "bc" gives "1:2:abc"; without
        // the lengths both would be "abc".
        return std::to_string(e.title.size()) + ':' + std::to_string(e.artist.size()) + ':' +
               e.title + e.artist;
    }

    AchievementProgress eval(const Rule::Total& r) const {
        double sum = 0.0;
        for (const RunFacts& run : facts_) {
            sum += measure_of(r.measure, run);
        }
        // `fmax` passes over a NaN, so a NaN target also becomes 1.
        const double target = std::fmax(r.target, 1.0);
        double fraction = sum / target;
        // Only the fraction is clamped; the sum is reported as it is. A NaN sum fails both
        // comparisons and stays NaN, which later tests for `>= 1.0` treat as not reached.
        if (fraction < 0.0) {
            fraction = 0.0;
        } else if (fraction > 1.0) {
            fraction = 1.0;
        }
        return {fraction, sum, target};
    }

    AchievementProgress eval(const Rule::AnyRun& r) const {
        return reached(std::any_of(facts_.begin(), facts_.end(), [&](const RunFacts& run) {
            return holds_all(r.conditions, run);
        }));
    }

    AchievementProgress eval(const Rule::RunCount& r) const {
        const auto n = std::count_if(facts_.begin(), facts_.end(), [&](const RunFacts& run) {
            return holds_all(r.conditions, run);
        });
        return counted(static_cast<double>(n), count_target(r.count));
    }

    // The set drops repeats. Songs are told apart by exact text, artists and genres without regard
    // to case.
    AchievementProgress eval(const Rule::Distinct& r) const {
        std::set<std::string> keys;
        for (const RunFacts& run : facts_) {
            if (!holds_all(r.conditions, run)) {
                continue;
            }
            const PlayEntry& e = *run.entry;
            switch (r.by) {
            case DistinctBy::Songs:
                keys.insert(song_key(e));
                break;
            case DistinctBy::Artists:
                keys.insert(lower_name(e.artist));
                break;
            case DistinctBy::Genres:
                // A run without a genre adds no key, rather than counting as a genre of its own.
                if (e.genre) {
                    keys.insert(lower_name(*e.genre));
                }
                break;
            case DistinctBy::Months:
                // The year is part of the key, so January of two different years counts as two
                // months.
                keys.insert(std::to_string(run.calendar.year) + '-' +
                            std::to_string(run.calendar.month));
                break;
            }
        }
        return counted(static_cast<double>(keys.size()), count_target(r.count));
    }

    // The set gives each day once and in ascending order; `DayStreak` needs both.
    std::set<std::uint64_t> day_numbers() const {
        std::set<std::uint64_t> days;
        for (const RunFacts& run : facts_) {
            days.insert(run.day_number);
        }
        return days;
    }

    AchievementProgress eval(const Rule::Days& r) const {
        return counted(static_cast<double>(day_numbers().size()), count_target(r.count));
    }

    AchievementProgress eval(const Rule::DayStreak& r) const {
        std::uint64_t best = 0;
        std::uint64_t current = 0;
        std::optional<std::uint64_t> previous;
        for (const std::uint64_t day : day_numbers()) {
            // Days 10, 11 and 13 give 1, 2 and 1, so the best is 2. A repeated day would reset the
            // streak, which is why the days come from a set.
            current = (previous && day == *previous + 1) ? current + 1 : 1;
            best = std::max(best, current);
            previous = day;
        }
        return counted(static_cast<double>(best), count_target(r.count));
    }

    AchievementProgress eval(const Rule::SameSongFinished& r) const {
        std::map<std::string, std::uint64_t> finished;
        std::uint64_t best = 0;
        for (const RunFacts& run : facts_) {
            if (run.entry->completed) {
                // A song not seen before starts at 0 in the map, so its first finish counts as 1.
                // Finishes need not be consecutive, unlike in `BackToBack`.
                best = std::max(best, ++finished[song_key(*run.entry)]);
            }
        }
        return counted(static_cast<double>(best), count_target(r.count));
    }

    // Counts neighbouring runs of the same song, finished or not. Songs A, A, B, A give 1, 2, 1,
    // 1, so the best is 2.
    AchievementProgress eval(const Rule::BackToBack& r) const {
        std::uint64_t best = 0;
        std::uint64_t current = 0;
        const PlayEntry* previous = nullptr;
        for (const RunFacts& run : facts_) {
            const bool same = previous != nullptr && previous->title == run.entry->title &&
                              previous->artist == run.entry->artist;
            current = same ? current + 1 : 1;
            best = std::max(best, current);
            previous = run.entry;
        }
        return counted(static_cast<double>(best), count_target(r.count));
    }

    // Takes the best single song: two difficulties on each of two songs make 2, not 4. Texts are
    // compared as written, and a fifth distinct text raises the value to 5 while the fraction
    // stays at 1.
    AchievementProgress eval(const Rule::AllDifficulties&) const {
        std::map<std::string, std::set<std::string>> texts;
        std::size_t best = 0;
        for (const RunFacts& run : facts_) {
            if (run.entry->completed) {
                auto& set = texts[song_key(*run.entry)];
                set.insert(run.entry->difficulty);
                best = std::max(best, set.size());
            }
        }
        const double value = static_cast<double>(best);
        return {std::min(value * 0.25, 1.0), value, 4.0};
    }

    AchievementProgress eval(const Rule::Stint& r) const {
        // The minutes become whole milliseconds, 30 giving 1 800 000; the saturating cast keeps an
        // oversized setting within range.
        const auto limit = saturating_cast<std::int64_t>(r.gap_minutes * 60'000.0);
        std::uint64_t best = 0;
        std::uint64_t current = 0;
        const RunFacts* previous = nullptr;
        for (const RunFacts& run : facts_) {
            // The gap runs from start to start, so a song's own length is part of it. The
            // subtraction is unsigned and would wrap if the list were not in start order. With a
            // limit of 30 minutes, starts at 0, 20, 45 and 90 give 1, 2, 3 and 1.
            const bool continues =
                previous != nullptr &&
                gap_within(run.entry->started_ms - previous->entry->started_ms, limit);
            current = continues ? current + 1 : 1;
            best = std::max(best, current);
            previous = &run;
        }
        return counted(static_cast<double>(best), count_target(r.count));
    }

    // Compares each finished run with the best earlier one on the same song and difficulty, not
    // with the first or the previous one. With a margin of 0.05, accuracies 0.80, 0.83 and 0.86 do
    // not reach it: 0.83 becomes the new best, and 0.88 is then needed.
    AchievementProgress eval(const Rule::Improve& r) const {
        std::map<std::string, double> best;
        for (const RunFacts& run : facts_) {
            if (!run.entry->completed) {
                continue;
            }
            const std::string key = song_key(*run.entry) + run.entry->difficulty;
            const double accuracy = run.part.accuracy;
            const auto found = best.find(key);
            // The first finish only sets the mark to beat.
            if (found == best.end()) {
                best.emplace(key, accuracy);
            } else if (accuracy >= found->second + r.margin) {
                return reached(true);
            } else if (accuracy > found->second) {
                found->second = accuracy;
            }
        }
        return reached(false);
    }

    AchievementProgress eval(const Rule::Comeback& r) const {
        const auto limit = saturating_cast<std::int64_t>(r.days * static_cast<double>(ms_per_day));
        // Starting at 1 leaves lists of no or one run without a pair to compare, so even a limit
        // of 0 needs two runs. Seven days make a limit of 604 800 000 ms.
        for (std::size_t i = 1; i < facts_.size(); ++i) {
            const std::uint64_t gap = facts_[i].entry->started_ms - facts_[i - 1].entry->started_ms;
            if (gap_at_least(gap, limit)) {
                return reached(true);
            }
        }
        return reached(false);
    }

    AchievementProgress eval(const Rule::Redemption&) const {
        std::set<std::string> failed_songs;
        for (const RunFacts& run : facts_) {
            const std::string key = song_key(*run.entry);
            // Tested before this run's own failure is recorded, so a run marked both completed and
            // failed cannot redeem itself. The key has no difficulty in it: a failure on one
            // difficulty is made good by a finish on another.
            if (run.entry->completed && failed_songs.contains(key)) {
                return reached(true);
            }
            if (run.part.detail->failed.value_or(false)) {
                failed_songs.insert(key);
            }
        }
        return reached(false);
    }

    AchievementProgress eval(const Rule::AllOf& r) const {
        // An empty group would divide 0 by 0 below; it reports 0 of 0 instead and is never
        // reached.
        if (r.rules.empty()) {
            return {0.0, 0.0, 0.0};
        }
        double met = 0.0;
        double fractions = 0.0;
        for (const Rule& sub : r.rules) {
            const AchievementProgress p = (*this)(sub);
            met += p.fraction >= 1.0 ? 1.0 : 0.0;
            fractions += p.fraction;
        }
        const double count = static_cast<double>(r.rules.size());
        // The fraction is the mean of the sub-rules' fractions, the value the number fully met.
        // Fractions of 1 and 0.5 give 0.75, with 1 of 2 met. As no fraction exceeds 1, a surplus
        // in one cannot make up for another.
        return {fractions / count, met, count};
    }

    // Owns the lower-cased texts that `title_lower` in `facts_` points to.
    std::vector<std::unique_ptr<std::string>> titles_;
    std::vector<RunFacts> facts_;
};

} // namespace

std::string_view caption(Category category) {
    switch (category) {
    case Category::FirstSteps:
        return "FIRST STEPS";
    case Category::Endurance:
        return "ENDURANCE";
    case Category::Precision:
        return "PRECISION";
    case Category::Combo:
        return "COMBO";
    case Category::Difficulty:
        return "DIFFICULTY";
    case Category::Discovery:
        return "DISCOVERY";
    case Category::Hype:
        return "HYPE";
    case Category::Ritual:
        return "RITUAL";
    case Category::Calendar:
        return "CALENDAR";
    case Category::Oddities:
        return "ODDITIES";
    }
    // Reached only by a value that no case names.
    return "";
}

std::string_view tier_word(Tier tier) {
    switch (tier) {
    case Tier::Easy:
        return "EASY";
    case Tier::Medium:
        return "MEDIUM";
    case Tier::Hard:
        return "HARD";
    case Tier::Rare:
        return "RARE";
    }
    return "";
}

// Works from the stamp alone, with no time zone applied, so hours and day limits are those of the
// epoch's clock.
CalendarFacts calendar(std::uint64_t stamp_ms) {
    // Days to a proleptic Gregorian date, in eras of 400 years that start on
    // 1 March so that the leap day falls at the end of a year.
    const std::uint64_t days = stamp_ms / ms_per_day;
    // Shifts day 0 from 1970-01-01 back to 0000-03-01. Stamp 0 gives z = 719 468, era 4 and day
    // 135 080 of that era.
    const std::uint64_t z = days + 719'468;
    const std::uint64_t era = z / 146'097;
    const std::uint64_t doe = z % 146'097;
    // Takes out the leap days before dividing by 365. The last day of an era needs the extra 1:
    // 146 096 - 100 + 4 is exactly 400 years, which would name a 401st year, and one less gives
    // 399. For stamp 0 this yields 369.
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - (doe == 146'096 ? 1 : 0)) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and every five from there span 153 days. Stamp 0 has doy 306,
    // so mp is 10 and the day is 1.
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    // March to December fill 306 days, so doy 306 is 1 January.
    const std::uint64_t month = doy < 306 ? mp + 3 : mp - 9;
    // January and February close the shifted year but belong to the next calendar year: 4 * 400 +
    // 369 + 1 = 1970.
    const std::uint64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);
    CalendarFacts facts;
    facts.year = static_cast<std::int64_t>(year);
    facts.month = static_cast<std::uint32_t>(month);
    facts.day = static_cast<std::uint32_t>(day);
    // The remainder drops whole days: 90 000 000 ms are 25 hours and give hour 1.
    facts.hour = static_cast<std::uint32_t>(stamp_ms / 1000 % 86'400 / 3600);
    // Day 0 gives 3, so the week starts with Monday as 0.
    facts.weekday = static_cast<std::uint32_t>((days + 3) % 7); // 1970-01-01 was a Thursday
    return facts;
}

// The result points at the detail inside `run`, so `run` must outlive it. A player named both as
// owner and as co-player gets the owner's part.
std::optional<PlayerPart> player_part(const PlayEntry& run, std::uint64_t player) {
    if (run.player == player) {
        return PlayerPart{run.score, run.accuracy, &run.detail};
    }
    for (const RunPart& part : run.co_players) {
        if (part.player == player) {
            return PlayerPart{part.score, part.accuracy, &part.detail};
        }
    }
    return std::nullopt;
}

// The table's index keys keep their defaults, so a song index of 0 means nothing here; `Literal`
// builds text keys instead.
RunFacts single_run_facts(const PlayEntry& run, const PlayerPart& part,
                          std::string_view title_lower) {
    RunFacts facts;
    facts.entry = &run;
    facts.part = part;
    facts.calendar = calendar(run.started_ms);
    facts.day_number = run.started_ms / ms_per_day;
    facts.title_lower = title_lower;
    return facts;
}

// An empty list holds for every run, so a rule without conditions counts them all.
bool holds_all(std::span<const Condition> conditions, const RunFacts& run) {
    return std::all_of(conditions.begin(), conditions.end(),
                       [&](const Condition& c) { return holds(c, run); });
}

// A count the run did not record adds 0, so such runs leave a total unchanged.
double measure_of(Measure measure, const RunFacts& run) {
    const RunDetail& d = *run.part.detail;
    switch (measure) {
    case Measure::RunsStarted:
        return 1.0;
    case Measure::SongsFinished:
        return run.entry->completed ? 1.0 : 0.0;
    case Measure::SecondsPlayed:
        return run.entry->played_s;
    case Measure::NotesHit:
        return static_cast<double>(hits(d));
    case Measure::Perfects:
        return d.perfect.value_or(0);
    case Measure::Score:
        return static_cast<double>(run.part.score);
    case Measure::HypeActivations:
        return d.hype_activations.value_or(0);
    case Measure::PhrasesCompleted:
        return d.phrases_completed.value_or(0);
    case Measure::SustainsHeld:
        return d.sustains_held.value_or(0);
    }
    return 0.0;
}

std::vector<const PlayEntry*> runs(std::span<const PlayEntry> log, std::uint64_t player) {
    std::vector<const PlayEntry*> list;
    for (const PlayEntry& run : log) {
        if (!run.autopilot && player_part(run, player)) {
            list.push_back(&run);
        }
    }
    // The stable sort keeps log order among runs with equal start times, so rules that look at
    // neighbours give the same answer each time.
    std::stable_sort(list.begin(), list.end(), [](const PlayEntry* a, const PlayEntry* b) {
        return a->started_ms < b->started_ms;
    });
    return list;
}

// Checks one run by itself and does not look at the autopilot flag, which only `runs` filters on.
bool passes(const PlayEntry& run, std::uint64_t player, std::span<const Condition> conditions) {
    const auto part = player_part(run, player);
    if (!part) {
        return false;
    }
    // Held in a local because the facts keep only a view of it.
    const std::string title_lower = lower_name(run.title);
    return holds_all(conditions, single_run_facts(run, *part, title_lower));
}

// Expects the list as `runs` returns it. Every call rebuilds the facts, so checking many rules
// this way repeats that work.
AchievementProgress progress_of(const Rule& rule, std::span<const PlayEntry* const> runs,
                                std::uint64_t player) {
    return Literal(runs, player)(rule);
}

// Runs the full assessment and keeps one half. A caller that needs the earned list too saves a
// second pass by calling `assess`.
std::vector<AchievementProgress> evaluate(std::span<const PlayEntry> log, std::uint64_t player) {
    return assess(log, player).progress;
}

std::vector<EarnedAchievement> earned_at(std::span<const PlayEntry> log, std::uint64_t player) {
    return assess(log, player).earned;
}

Assessment assess(std::span<const PlayEntry> log, std::uint64_t player) {
    const std::vector<const PlayEntry*> list = runs(log, player);
    const RunTable table(list, player);
    std::vector<ProgressTracker> trackers;
    trackers.reserve(CATALOGUE.size());
    for (const Achievement& achievement : CATALOGUE) {
        trackers.emplace_back(achievement.rule, table);
    }
    // The first run after which each achievement's fraction reached 1.
    std::vector<std::optional<std::uint64_t>> first_reached(CATALOGUE.size());
    for (const RunFacts& run : table.facts()) {
        // Tracker i belongs to entry i of the catalogue; the stamps and results below rely on that
        // shared index.
        for (std::size_t i = 0; i < trackers.size(); ++i) {
            trackers[i].push(run);
            // Once set, a stamp is kept, even if a total later drops and climbs back to its
            // target.
            if (!first_reached[i] && trackers[i].progress().fraction >= 1.0) {
                first_reached[i] = run.entry->started_ms;
            }
        }
    }

    Assessment result;
    result.progress.reserve(trackers.size());
    for (std::size_t i = 0; i < trackers.size(); ++i) {
        const AchievementProgress progress = trackers[i].progress();
        // Every catalogue entry gets a progress, in catalogue order. `earned` holds only those
        // reached, so its positions do not line up and it carries the id.
        result.progress.push_back(progress);
        // Earned is decided over all the runs: a total that reached its
        // target on the way and fell back below it (or became NaN) does not
        // count. When it does count, some leading part reached 1, if only
        // the whole list; the last run stands in should none have.
        if (progress.fraction >= 1.0) {
            // The fallback is worked out even when a stamp exists, so the empty test is what keeps
            // `back` from being called on an empty list.
            const std::uint64_t stamp =
                first_reached[i].value_or(list.empty() ? 0 : list.back()->started_ms);
            result.earned.push_back({std::string(CATALOGUE[i].id), stamp});
        }
    }
    return result;
}

} // namespace tavelark::core

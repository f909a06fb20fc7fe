/*
 * Turns a player's runs into a table of facts with small dense ids, then measures progress towards
 * achievement rules by walking that table. `RunTable` numbers songs, artists, charts, months and
 * days from 0, so a tracker can keep its per-key state in plain vectors sized from the table's
 * counts. A `ProgressTracker` is built from one rule and one table, receives that table's facts
 * through `push` in start order, and can be asked for `progress` at any point. Its state is a
 * variant with one alternative per kind of rule, and an all-of rule holds further trackers to
 * which it passes each run.
 */
#include "core/achievement_eval.hpp"

#include "core/numeric.hpp"
#include "core/overloaded.hpp"
#include "core/player.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tavelark::core {

namespace {

constexpr std::uint64_t ms_per_day = 86'400'000;

// Hands out dense indices 0, 1, 2 ... to distinct keys.
template <class Key> class Index {
public:
    // The size is read before the insertion, so a new key gets the count of keys already present:
    // the third distinct key gets 2. A known key keeps its first id. Callers detect a new key by
    // comparing the id with the length of a vector they grow in step.
    std::uint32_t operator()(const Key& key) {
        const auto [it, inserted] = ids_.try_emplace(key, static_cast<std::uint32_t>(ids_.size()));
        return it->second;
    }
    [[nodiscard]] std::size_t size() const { return ids_.size(); }

private:
    std::unordered_map<Key, std::uint32_t> ids_;
};

// Packs two ids into one key without collisions, the first in the high half: (2, 5) gives 2 *
// 4294967296 + 5 = 8589934597, while (5, 2) gives a different key.
std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
    return (std::uint64_t{a} << 32) | b;
}

} // namespace

// Builds the facts in one pass and keeps the order of `runs`. The indexes live only as long as
// this constructor, and several of them key on views into the entries' own text, so the entries
// must stay unchanged meanwhile.
RunTable::RunTable(std::span<const PlayEntry* const> runs, std::uint64_t player) {
    // Raw texts first, so that each distinct text is lower-cased only once.
    Index<std::string_view> titles;
    Index<std::string_view> raw_artists;
    Index<std::string_view> raw_genres;
    Index<std::string_view> difficulties;
    Index<std::string> artists;
    Index<std::string> genres;
    Index<std::uint64_t> songs;
    Index<std::uint64_t> charts;
    Index<std::uint64_t> months;
    Index<std::uint64_t> days;
    std::vector<std::uint32_t> artist_of_raw;
    std::vector<std::uint32_t> genre_of_raw;

    facts_.reserve(runs.size());
    for (const PlayEntry* run : runs) {
        const auto part = player_part(*run, player);
        // Runs in which this player has no part are left out before any id is handed out, so they
        // affect neither the ids nor the counts.
        if (!part) {
            continue;
        }
        // The streak, stint and comeback rules subtract or compare neighbouring starts and depend
        // on this order. Equal starts are allowed. The check disappears when NDEBUG is defined, so
        // the caller must sort the runs.
        assert(facts_.empty() || facts_.back().entry->started_ms <= run->started_ms);

        const std::uint32_t title = titles(run->title);
        // An id equal to the vector's length marks a title seen for the first time. Each lowered
        // text is held through a pointer, so its address stays the same when the vector grows.
        if (title == lowered_titles_.size()) {
            lowered_titles_.push_back(std::make_unique<std::string>(lower_name(run->title)));
        }
        RunFacts facts = single_run_facts(*run, *part, *lowered_titles_[title]);

        const std::uint32_t raw_artist = raw_artists(run->artist);
        if (raw_artist == artist_of_raw.size()) {
            // Two spellings can share one artist id: "Nova" and "NOVA" get raw ids 0 and 1, and
            // both map to artist 0.
            artist_of_raw.push_back(artists(lower_name(run->artist)));
        }
        facts.artist = artist_of_raw[raw_artist];
        if (run->genre) {
            const std::uint32_t raw_genre = raw_genres(*run->genre);
            if (raw_genre == genre_of_raw.size()) {
                genre_of_raw.push_back(genres(lower_name(*run->genre)));
            }
            facts.genre = genre_of_raw[raw_genre];
        }
        // Built from the exact title and exact artist text, not the lowered forms, so "NOVA" and
        // "Nova" count as one artist but as two songs with the same title.
        facts.song = songs(pair_key(title, raw_artist));
        facts.difficulty = difficulties(run->difficulty);
        facts.chart = charts(pair_key(facts.song, facts.difficulty));
        // Multiplying by 12 keeps the same month of different years apart: month 3 of 2023 gives
        // 24279, and month 3 of 2024 gives 24291.
        facts.month =
            months(static_cast<std::uint64_t>(facts.calendar.year) * 12 + facts.calendar.month);
        facts.day = days(facts.day_number);
        facts_.push_back(facts);
    }
    // These counts are the upper bounds of the ids above. Trackers size their vectors from them,
    // so they must be taken after the last run has been numbered.
    songs_ = songs.size();
    artists_ = artists.size();
    genres_ = genres.size();
    months_ = months.size();
    days_ = days.size();
    charts_ = charts.size();
    difficulties_ = difficulties.size();
}

namespace {

// A count of 0 becomes 1, which keeps the division in `counted` defined. Such a rule then needs
// one occurrence and is not met from the start.
double count_target(std::uint64_t count) {
    return static_cast<double>(std::max<std::uint64_t>(count, 1));
}

// The fraction stops at 1.0 but the value does not: 12 of 10 reports a fraction of 1.0 with a
// value of 12.
AchievementProgress counted(std::uint64_t value, double target) {
    const double v = static_cast<double>(value);
    return {std::min(v / target, 1.0), v, target};
}

AchievementProgress reached(bool achieved) {
    const double value = achieved ? 1.0 : 0.0;
    return {value, value, 1.0};
}

// One flag per key, counting the keys set.
class KeySet {
public:
    // The size is fixed here and keys are not range-checked, so a key must come from the same
    // table that supplied the size.
    explicit KeySet(std::size_t size) : seen_(size, false) {}
    void insert(std::uint32_t key) {
        if (!seen_[key]) {
            seen_[key] = true;
            ++count_;
        }
    }
    [[nodiscard]] bool contains(std::uint32_t key) const { return seen_[key]; }
    [[nodiscard]] std::uint64_t size() const { return count_; }

private:
    std::vector<bool> seen_;
    std::uint64_t count_ = 0;
};

struct TotalState {
    Measure measure;
    double target;
    double sum = 0.0;
};
struct AnyRunState {
    Conditions conditions;
    bool hit = false;
};
struct RunCountState {
    Conditions conditions;
    double target;
    std::uint64_t count = 0;
};
struct DistinctState {
    Conditions conditions;
    DistinctBy by;
    double target;
    KeySet keys;
};
struct DaysState {
    double target;
    KeySet days;
};
// `current` is the streak that ends at the last day seen and `best` the longest so far. Progress
// reads `best`, so a broken streak does not lower it.
struct DayStreakState {
    double target;
    std::optional<std::uint64_t> last_day{};
    std::uint64_t current = 0;
    std::uint64_t best = 0;
};
struct SameSongState {
    double target;
    std::vector<std::uint64_t> finished;
    std::uint64_t best = 0;
};
struct BackToBackState {
    double target;
    std::optional<std::uint32_t> last_song{};
    std::uint64_t current = 0;
    std::uint64_t best = 0;
};
struct AllDifficultiesState {
    KeySet charts;                    // (song, difficulty text) finished
    std::vector<std::uint64_t> texts; // per song
    std::uint64_t best = 0;
};
struct StintState {
    double target;
    std::int64_t limit_ms;
    std::optional<std::uint64_t> last_start{};
    std::uint64_t current = 0;
    std::uint64_t best = 0;
};
// `best` and `seen` are indexed by chart. The separate flag is needed because a stored 0.0 could
// be a real accuracy or no run yet.
struct ImproveState {
    double margin;
    std::vector<double> best;
    std::vector<bool> seen;
    bool achieved = false;
};
struct ComebackState {
    std::int64_t limit_ms;
    std::optional<std::uint64_t> last_start{};
    bool achieved = false;
};
struct RedemptionState {
    KeySet failed_songs;
    bool achieved = false;
};
struct AllOfState {
    std::vector<ProgressTracker> parts;
};

} // namespace

// Defined after the states because the variant needs them complete. `AllOfState` can still hold
// trackers, since a tracker holds its state through a pointer.
struct ProgressTracker::State {
    std::variant<TotalState, AnyRunState, RunCountState, DistinctState, DaysState, DayStreakState,
                 SameSongState, BackToBackState, AllDifficultiesState, StintState, ImproveState,
                 ComebackState, RedemptionState, AllOfState>
        kind;
};

namespace {

// Must agree with `key_of`: the range returned here has to cover the ids returned there for the
// same `by`. For a value outside the enumerators the range is 0 and the key is `no_key`, which
// `push` skips.
std::size_t key_range(DistinctBy by, const RunTable& table) {
    switch (by) {
    case DistinctBy::Songs:
        return table.songs();
    case DistinctBy::Artists:
        return table.artists();
    case DistinctBy::Genres:
        return table.genres();
    case DistinctBy::Months:
        return table.months();
    }
    return 0;
}

std::uint32_t key_of(DistinctBy by, const RunFacts& run) {
    switch (by) {
    case DistinctBy::Songs:
        return run.song;
    case DistinctBy::Artists:
        return run.artist;
    case DistinctBy::Genres:
        return run.genre;
    case DistinctBy::Months:
        return run.month;
    }
    return no_key;
}

} // namespace

// The vectors and key sets are sized from `table`, so the tracker may be fed facts from that table
// alone; an id from a larger one would index past the end.
ProgressTracker::ProgressTracker(const Rule& rule, const RunTable& table)
    : state_(std::make_unique<State>(std::visit(
          Overloaded{
              [&](const Rule::Total& r) -> State {
                  // `fmax` raises targets below 1 to 1 and also turns a NaN target into 1, because
                  // it returns the other operand when one is NaN.
                  return {TotalState{r.measure, std::fmax(r.target, 1.0)}};
              },
              [&](const Rule::AnyRun& r) -> State { return {AnyRunState{r.conditions}}; },
              [&](const Rule::RunCount& r) -> State {
                  return {RunCountState{r.conditions, count_target(r.count)}};
              },
              [&](const Rule::Distinct& r) -> State {
                  return {DistinctState{r.conditions, r.by, count_target(r.count),
                                        KeySet(key_range(r.by, table))}};
              },
              [&](const Rule::Days& r) -> State {
                  return {DaysState{count_target(r.count), KeySet(table.days())}};
              },
              [&](const Rule::DayStreak& r) -> State {
                  return {DayStreakState{count_target(r.count)}};
              },
              [&](const Rule::SameSongFinished& r) -> State {
                  return {SameSongState{count_target(r.count),
                                        std::vector<std::uint64_t>(table.songs(), 0)}};
              },
              [&](const Rule::BackToBack& r) -> State {
                  return {BackToBackState{count_target(r.count)}};
              },
              [&](const Rule::AllDifficulties&) -> State {
                  return {AllDifficultiesState{KeySet(table.charts()),
                                               std::vector<std::uint64_t>(table.songs(), 0)}};
              },
              [&](const Rule::Stint& r) -> State {
                  // Minutes become milliseconds to match `started_ms`: a gap of 30 gives
                  // 1,800,000.
                  return {StintState{count_target(r.count),
                                     saturating_cast<std::int64_t>(r.gap_minutes * 60'000.0)}};
              },
              [&](const Rule::Improve& r) -> State {
                  return {ImproveState{r.margin, std::vector<double>(table.charts(), 0.0),
                                       std::vector<bool>(table.charts(), false)}};
              },
              [&](const Rule::Comeback& r) -> State {
                  return {ComebackState{
                      saturating_cast<std::int64_t>(r.days * static_cast<double>(ms_per_day))}};
              },
              [&](const Rule::Redemption&) -> State {
                  return {RedemptionState{KeySet(table.songs())}};
              },
              [&](const Rule::AllOf& r) -> State {
                  AllOfState all;
                  for (const Rule& sub : r.rules) {
                      // Each sub-rule gets its own tracker over the same table, so nested all-of
                      // rules are built by recursion.
                      all.parts.emplace_back(sub, table);
                  }
                  return {std::move(all)};
              },
          },
          rule.kind))) {}

// The destructor and moves are defaulted here, where `State` is complete, because deleting it
// through the owning pointer requires that. A moved-from tracker has no state and must not be
// pushed to or asked for progress.
ProgressTracker::~ProgressTracker() = default;
ProgressTracker::ProgressTracker(ProgressTracker&&) noexcept = default;
ProgressTracker& ProgressTracker::operator=(ProgressTracker&&) noexcept = default;

void ProgressTracker::push(const RunFacts& run) {
    const PlayEntry& e = *run.entry;
    std::visit(Overloaded{
                   [&](TotalState& s) { s.sum += measure_of(s.measure, run); },
                   [&](AnyRunState& s) {
                       // Once a run has met the conditions the answer cannot change, so later runs
                       // are not tested.
                       if (!s.hit) {
                           s.hit = holds_all(s.conditions, run);
                       }
                   },
                   [&](RunCountState& s) {
                       if (holds_all(s.conditions, run)) {
                           ++s.count;
                       }
                   },
                   [&](DistinctState& s) {
                       const std::uint32_t key = key_of(s.by, run);
                       // `no_key` has to be ruled out before the set is indexed. The conditions
                       // come last, so they are not evaluated for a key already counted.
                       if (key != no_key && !s.keys.contains(key) && holds_all(s.conditions, run)) {
                           s.keys.insert(key);
                       }
                   },
                   [&](DaysState& s) { s.days.insert(run.day); },
                   [&](DayStreakState& s) {
                       // Runs come in start order, so day numbers never go down.
                       if (s.last_day == run.day_number) {
                           return;
                       }
                       // Days 10, 11, 11, 13 give 1, 2, 2, 1: a repeated day returned above, and a
                       // gap starts again at 1. `best` stays 2.
                       s.current =
                           s.last_day && run.day_number == *s.last_day + 1 ? s.current + 1 : 1;
                       s.last_day = run.day_number;
                       s.best = std::max(s.best, s.current);
                   },
                   [&](SameSongState& s) {
                       if (e.completed) {
                           s.best = std::max(s.best, ++s.finished[run.song]);
                       }
                   },
                   [&](BackToBackState& s) {
                       // An empty `last_song` equals no song, so the first run starts at 1.
                       // Unfinished runs count too, and any other song in between resets the
                       // count.
                       s.current = s.last_song == run.song ? s.current + 1 : 1;
                       s.last_song = run.song;
                       s.best = std::max(s.best, s.current);
                   },
                   [&](AllDifficultiesState& s) {
                       // A chart is counted on its first finish only. Without this test, finishing
                       // one difficulty four times would look like finishing four.
                       if (e.completed && !s.charts.contains(run.chart)) {
                           s.charts.insert(run.chart);
                           s.best = std::max(s.best, ++s.texts[run.song]);
                       }
                   },
                   [&](StintState& s) {
                       // The gap runs from one start to the next, so the length of the run itself
                       // is included. The negative test must precede the cast, which would turn a
                       // negative limit into a huge one and make any gap continue the stint.
                       const bool continues =
                           s.last_start && s.limit_ms >= 0 &&
                           e.started_ms - *s.last_start <= static_cast<std::uint64_t>(s.limit_ms);
                       s.current = continues ? s.current + 1 : 1;
                       s.last_start = e.started_ms;
                       s.best = std::max(s.best, s.current);
                   },
                   [&](ImproveState& s) {
                       // The walk ends at the first run that achieves it.
                       if (s.achieved || !e.completed) {
                           return;
                       }
                       const double accuracy = run.part.accuracy;
                       // The first finished run of a chart only sets the mark to beat, so a chart
                       // needs at least two finishes to achieve this.
                       if (!s.seen[run.chart]) {
                           s.seen[run.chart] = true;
                           s.best[run.chart] = accuracy;
                       } else if (accuracy >= s.best[run.chart] + s.margin) {
                           s.achieved = true;
                       } else if (accuracy > s.best[run.chart]) {
                           // A smaller gain still raises the mark, so small steps do not add up.
                           // With a margin of 0.05, accuracies 0.90, 0.93 and 0.96 do not achieve
                           // it, because the last is measured against 0.93.
                           s.best[run.chart] = accuracy;
                       }
                   },
                   [&](ComebackState& s) {
                       if (s.last_start && !s.achieved) {
                           // Start order keeps this unsigned difference from wrapping. A limit of
                           // zero or less is met by the second run, whatever the gap, and testing
                           // that first keeps a negative limit out of the cast.
                           const std::uint64_t gap = e.started_ms - *s.last_start;
                           s.achieved =
                               s.limit_ms <= 0 || gap >= static_cast<std::uint64_t>(s.limit_ms);
                       }
                       s.last_start = e.started_ms;
                   },
                   [&](RedemptionState& s) {
                       if (s.achieved) {
                           return;
                       }
                       // Tested before this run's own failure is noted, so one run
                       // cannot both fail a song and redeem it.
                       if (e.completed && s.failed_songs.contains(run.song)) {
                           s.achieved = true;
                           return;
                       }
                       // An absent failure flag counts as not failed.
                       if (run.part.detail->failed.value_or(false)) {
                           s.failed_songs.insert(run.song);
                       }
                   },
                   [&](AllOfState& s) {
                       // Every part sees every run, including parts already met, so each keeps its
                       // own streaks and counts correct.
                       for (ProgressTracker& part : s.parts) {
                           part.push(run);
                       }
                   },
               },
               state_->kind);
}

AchievementProgress ProgressTracker::progress() const {
    return std::visit(Overloaded{
                          [](const TotalState& s) -> AchievementProgress {
                              // The target is at least 1, so the division is defined. Only the
                              // fraction is clamped; the sum is reported as it stands, even when
                              // negative or beyond the target.
                              double fraction = s.sum / s.target;
                              if (fraction < 0.0) {
                                  fraction = 0.0;
                              } else if (fraction > 1.0) {
                                  fraction = 1.0;
                              }
                              return {fraction, s.sum, s.target};
                          },
                          [](const AnyRunState& s) { return reached(s.hit); },
                          [](const RunCountState& s) { return counted(s.count, s.target); },
                          [](const DistinctState& s) { return counted(s.keys.size(), s.target); },
                          [](const DaysState& s) { return counted(s.days.size(), s.target); },
                          [](const DayStreakState& s) { return counted(s.best, s.target); },
                          [](const SameSongState& s) { return counted(s.best, s.target); },
                          [](const BackToBackState& s) { return counted(s.best, s.target); },
                          [](const AllDifficultiesState& s) -> AchievementProgress {
                              // The target is four difficulty texts on a single song, the best
                              // song deciding: three finished give 0.75. A fifth raises the value
                              // but not the fraction.
                              const double value = static_cast<double>(s.best);
                              return {std::min(value * 0.25, 1.0), value, 4.0};
                          },
                          [](const StintState& s) { return counted(s.best, s.target); },
                          [](const ImproveState& s) { return reached(s.achieved); },
                          [](const ComebackState& s) { return reached(s.achieved); },
                          [](const RedemptionState& s) { return reached(s.achieved); },
                          [](const AllOfState& s) -> AchievementProgress {
                              // Returned early because the mean below would divide by zero. The
                              // fraction of 0 also means that an all-of rule without parts does
                              // not count as met.
                              if (s.parts.empty()) {
                                  return {0.0, 0.0, 0.0};
                              }
                              double met = 0.0;
                              double fractions = 0.0;
                              for (const ProgressTracker& part : s.parts) {
                                  const AchievementProgress p = part.progress();
                                  met += p.fraction >= 1.0 ? 1.0 : 0.0;
                                  fractions += p.fraction;
                              }
                              // The fraction is the mean of the parts, while the value counts
                              // those fully met: parts at 1.0 and 0.5 give 0.75 with a value of 1
                              // out of 2. As no part exceeds 1.0, a surplus in one cannot make up
                              // for a shortfall in another.
                              const double count = static_cast<double>(s.parts.size());
                              return {fractions / count, met, count};
                          },
                      },
                      state_->kind);
}

} // namespace tavelark::core

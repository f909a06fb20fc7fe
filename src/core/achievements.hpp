#pragma once

// The achievement catalogue's design (record, categories, tiers and the rule
// that decides each achievement) and its evaluation over one player's runs.
// Nothing here reads or writes a file and nothing fails: every result is
// worked out again from the runs each time it is asked for.

#include "core/difficulty.hpp"
#include "core/history.hpp"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tavelark::core {

/// The ten groups of the listing, in listing order.
enum class Category : std::uint8_t {
    FirstSteps,
    Endurance,
    Precision,
    Combo,
    Difficulty,
    Discovery,
    Hype,
    Ritual,
    Calendar,
    Oddities,
};
inline constexpr std::size_t category_count = 10;

/// The heading printed for a category, such as "FIRST STEPS".
[[nodiscard]] std::string_view caption(Category category);

/// How hard an achievement is to earn.
enum class Tier : std::uint8_t { Easy, Medium, Hard, Rare };

/// The word printed for a tier: "EASY", "MEDIUM", "HARD" or "RARE".
[[nodiscard]] std::string_view tier_word(Tier tier);

/// What a `Total` rule adds up per run; 0 where the player's part does not
/// record the count.
enum class Measure : std::uint8_t {
    RunsStarted,      ///< 1 per run
    SongsFinished,    ///< 1 per finished run
    SecondsPlayed,    ///< the run's `played_s`
    NotesHit,         ///< perfect + great + good
    Perfects,         ///< perfect
    Score,            ///< the part's score
    HypeActivations,  ///< hype_activations
    PhrasesCompleted, ///< phrases_completed
    SustainsHeld,     ///< sustains_held
};

/// The key a `Distinct` rule counts.
enum class DistinctBy : std::uint8_t {
    Songs,   ///< title and artist, exactly
    Artists, ///< the artist, lower-cased
    Genres,  ///< the genre, lower-cased; runs without one give no key
    Months,  ///< calendar year and month of the start
};

/// A calendar day of the year.
struct MonthDay {
    std::uint32_t month = 1; ///< 1-12
    std::uint32_t day = 1;   ///< 1-31
};

/// A short list stored in place, so that catalogue rules can be built at
/// compile time without a heap.
template <class T, std::size_t Capacity> class InlineList {
public:
    constexpr InlineList() = default;
    constexpr InlineList(std::initializer_list<T> items) {
        assert(items.size() <= Capacity);
        for (const T& item : items) {
            items_[size_++] = item;
        }
    }
    [[nodiscard]] constexpr const T* begin() const { return items_.data(); }
    [[nodiscard]] constexpr const T* end() const { return items_.data() + size_; }
    [[nodiscard]] constexpr std::size_t size() const { return size_; }
    [[nodiscard]] constexpr bool empty() const { return size_ == 0; }
    [[nodiscard]] constexpr const T& operator[](std::size_t i) const { return items_[i]; }

private:
    std::array<T, Capacity> items_{};
    std::size_t size_ = 0;
};

/// A test of one run and the player's part of it. The kinds and their order
/// are part of the catalogue's design; `kind.index()` is the kind number.
/// A comparison with NaN fails; "recorded" means the optional count is present.
struct Condition {
    struct Finished {}; ///< 0: the run is finished
    struct AccuracyAtLeast {
        double min = 0.0;
    }; ///< 1: part accuracy >= min
    struct StreakAtLeast {
        std::uint32_t min = 0;
    }; ///< 2: best_streak recorded, >= min
    struct DifficultyIs {
        Difficulty difficulty{};
    }; ///< 3: difficulty text reads as it
    struct DifficultyAtLeast {
        Difficulty difficulty{};
    };                     ///< 4: it or a harder one
    struct NoMiss {};      ///< 5: miss recorded and 0
    struct NoOverstrum {}; ///< 6: overstrums recorded and 0
    struct DriftWithin {
        double max_ms = 0.0;
    }; ///< 7: |mean_offset_ms| <= max_ms
    struct JudgedAtLeast {
        std::uint32_t min = 0;
    }; ///< 8: all four judgements recorded, sum >= min
    struct OverstrumsAtLeast {
        std::uint32_t min = 0;
    };                                ///< 9: overstrums recorded, >= min
    struct MoreOverstrumsThanHits {}; ///< 10: overstrums > perfect+great+good
    struct SongAtLeast {
        double min_s = 0.0;
    };                      ///< 11: track_s recorded, >= min_s
    struct NotPractice {};  ///< 12: practice not set
    struct TapAssistOff {}; ///< 13: tap_mode recorded and false
    struct NoFailOff {};    ///< 14: no_fail recorded and false
    struct Failed {};       ///< 15: part's failed recorded and true
    struct HypeAtLeast {
        std::uint32_t min = 0;
    }; ///< 16: hype_activations >= min
    struct SustainsHeldAtLeast {
        std::uint32_t min = 0;
    };                          ///< 17: sustains_held >= min
    struct NoSustainDropped {}; ///< 18: sustains_dropped recorded and 0
    struct PerfectShareAtLeast {
        double min = 0.0;
    }; ///< 19: perfect / judged >= min
    /// 20: the lower-cased title contains one of the lower-case words.
    struct TitleHasAny {
        std::span<const std::string_view> words;
    };
    struct TitleStartsWith {
        std::string_view prefix;
    }; ///< 21: case-sensitive prefix
    struct OnDate {
        MonthDay date;
    }; ///< 22: calendar month and day
    struct OnAnyDate {
        std::span<const MonthDay> dates;
    }; ///< 23: one of the dates
    struct HourBetween {
        std::uint32_t from = 0;
        std::uint32_t to = 0;
    }; ///< 24: from <= hour < to
    struct OnWeekday {
        std::uint32_t weekday = 0;
    };                      ///< 25: 0 = Monday ... 6 = Sunday
    struct ImportedFile {}; ///< 26: source is exactly "file"
    struct AccuracyExactly {
        double percent = 0.0;
    };                    ///< 27: equal to a tenth of a percent
    struct FullSpeed {};  ///< 28: speed_percent recorded and 100
    struct Alone {};      ///< 29: players == 1
    struct WithOthers {}; ///< 30: players > 1
    struct DriftEarly {}; ///< 31: mean_offset_ms recorded, < 0
    struct DriftLate {};  ///< 32: mean_offset_ms recorded, > 0
    struct PhrasesAtLeast {
        std::uint32_t min = 0;
    }; ///< 33: phrases_completed >= min
    struct SongAtMost {
        double max_s = 0.0;
    }; ///< 34: track_s recorded, <= max_s
    struct ScoreAtLeast {
        std::uint64_t min = 0;
    }; ///< 35: part score >= min

    using Kind =
        std::variant<Finished, AccuracyAtLeast, StreakAtLeast, DifficultyIs, DifficultyAtLeast,
                     NoMiss, NoOverstrum, DriftWithin, JudgedAtLeast, OverstrumsAtLeast,
                     MoreOverstrumsThanHits, SongAtLeast, NotPractice, TapAssistOff, NoFailOff,
                     Failed, HypeAtLeast, SustainsHeldAtLeast, NoSustainDropped,
                     PerfectShareAtLeast, TitleHasAny, TitleStartsWith, OnDate, OnAnyDate,
                     HourBetween, OnWeekday, ImportedFile, AccuracyExactly, FullSpeed, Alone,
                     WithOthers, DriftEarly, DriftLate, PhrasesAtLeast, SongAtMost, ScoreAtLeast>;
    static constexpr std::size_t kind_count = std::variant_size_v<Kind>;

    Kind kind;

    constexpr Condition() = default;
    // Implicit on purpose: rule tables list conditions by their kind alone.
    template <class T>
    requires std::is_constructible_v<Kind, T>
    constexpr Condition(T k) : kind(k) {} // NOLINT(google-explicit-constructor)
};

/// The most conditions one rule carries.
inline constexpr std::size_t max_conditions = 8;
using Conditions = InlineList<Condition, max_conditions>;

/// What decides an achievement. The kinds and their order are part of the
/// catalogue's design; `kind.index()` is the kind number.
struct Rule {
    /// 0: the sum of a measure over the runs reaches `target`.
    struct Total {
        Measure measure{};
        double target = 0.0;
    };
    /// 1: some run passes the conditions.
    struct AnyRun {
        Conditions conditions;
    };
    /// 2: `count` runs pass the conditions.
    struct RunCount {
        std::uint64_t count = 0;
        Conditions conditions;
    };
    /// 3: `count` distinct keys among the runs that pass (none listed: every run).
    struct Distinct {
        DistinctBy by{};
        std::uint64_t count = 0;
        Conditions conditions;
    };
    /// 4: runs on `count` different UTC days.
    struct Days {
        std::uint64_t count = 0;
    };
    /// 5: runs on `count` consecutive UTC days.
    struct DayStreak {
        std::uint64_t count = 0;
    };
    /// 6: one song finished `count` times.
    struct SameSongFinished {
        std::uint64_t count = 0;
    };
    /// 7: one song played `count` times in a row.
    struct BackToBack {
        std::uint64_t count = 0;
    };
    /// 8: one song finished at four different difficulty texts.
    struct AllDifficulties {};
    /// 9: `count` runs each started at most `gap_minutes` after the one before.
    struct Stint {
        std::uint64_t count = 0;
        double gap_minutes = 0.0;
    };
    /// 10: a finished run beats the best accuracy so far on its song and
    /// difficulty by `margin` (an accuracy fraction).
    struct Improve {
        double margin = 0.0;
    };
    /// 11: two consecutive runs start at least `days` apart.
    struct Comeback {
        double days = 0.0;
    };
    /// 12: a song once failed is later finished.
    struct Redemption {};
    /// 13: every sub-rule is met.
    struct AllOf {
        std::span<const Rule> rules;
    };

    using Kind =
        std::variant<Total, AnyRun, RunCount, Distinct, Days, DayStreak, SameSongFinished,
                     BackToBack, AllDifficulties, Stint, Improve, Comeback, Redemption, AllOf>;
    static constexpr std::size_t kind_count = std::variant_size_v<Kind>;

    Kind kind;

    constexpr Rule() = default;
    template <class T>
    requires std::is_constructible_v<Kind, T>
    constexpr Rule(T k) : kind(k) {} // NOLINT(google-explicit-constructor)
};

/// One record of the catalogue.
struct Achievement {
    Rule rule;
    std::string_view id;          ///< stable key, lower_snake_case, unique
    std::string_view title;       ///< name shown to the player
    std::string_view description; ///< one sentence for the player
    Category category{};
    Tier tier{};
    bool secret = false; ///< shown only once earned
};

inline constexpr std::size_t catalogue_size = 300;

/// The fixed table of achievements; an achievement's index is its position.
extern const std::array<Achievement, catalogue_size> CATALOGUE;

/// Calendar facts of a Unix millisecond stamp, in UTC.
struct CalendarFacts {
    std::int64_t year = 1970;
    std::uint32_t month = 1;   ///< 1-12
    std::uint32_t day = 1;     ///< 1-31
    std::uint32_t hour = 0;    ///< 0-23
    std::uint32_t weekday = 3; ///< 0 = Monday ... 6 = Sunday
};

/// How far a player has come towards one achievement; earned at fraction >= 1.
struct AchievementProgress {
    double fraction = 0.0; ///< 0..1 (NaN when the value is NaN)
    double value = 0.0;    ///< count, seconds, points or 0/1, by rule kind
    double target = 1.0;   ///< what the rule asks for
    friend bool operator==(const AchievementProgress&, const AchievementProgress&) = default;
};

/// An earned achievement and the start stamp of the run that first earned it.
struct EarnedAchievement {
    std::string id;
    std::uint64_t started_ms = 0;
    friend bool operator==(const EarnedAchievement&, const EarnedAchievement&) = default;
};

/// The player's runs: every run that is not autopilot and in which some part
/// (own part or co-player) names the player, oldest first (a stable sort, so
/// equal stamps keep log order). Practice and unfinished runs are included.
[[nodiscard]] std::vector<const PlayEntry*> runs(std::span<const PlayEntry> log,
                                                 std::uint64_t player);

/// Whether the player takes part in `run` and every condition holds for the
/// run and the player's part (the first part naming the player). An empty
/// list holds for any run the player takes part in.
[[nodiscard]] bool passes(const PlayEntry& run, std::uint64_t player,
                          std::span<const Condition> conditions);

/// The UTC calendar of a Unix millisecond stamp (1970-01-01 is a Thursday,
/// weekday 3).
[[nodiscard]] CalendarFacts calendar(std::uint64_t stamp_ms);

/// The progress of `rule` over a player's run list (or a prefix of it), as
/// `runs` gives it. Works from scratch over the runs given.
[[nodiscard]] AchievementProgress
progress_of(const Rule& rule, std::span<const PlayEntry* const> runs, std::uint64_t player);

/// The progress of every catalogue achievement, in catalogue order.
[[nodiscard]] std::vector<AchievementProgress> evaluate(std::span<const PlayEntry> log,
                                                        std::uint64_t player);

/// Every earned achievement in catalogue order, with the start stamp of the
/// run that first earned it: the last run of the shortest leading part of the
/// player's runs over which its fraction reaches 1. Whether it is earned is
/// decided over all the runs (a total may fall again, e.g. with a negative
/// `played_s`). One pass over the runs.
[[nodiscard]] std::vector<EarnedAchievement> earned_at(std::span<const PlayEntry> log,
                                                       std::uint64_t player);

/// `evaluate` and `earned_at` together, from one pass over the runs.
struct Assessment {
    std::vector<AchievementProgress> progress; ///< one per catalogue record
    std::vector<EarnedAchievement> earned;     ///< in catalogue order
};
[[nodiscard]] Assessment assess(std::span<const PlayEntry> log, std::uint64_t player);

} // namespace tavelark::core

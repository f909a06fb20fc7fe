#pragma once

// The working parts of achievement evaluation, shared by the from-scratch
// `progress_of` and by the one-pass trackers behind `evaluate` and
// `earned_at`: the player's part of a run, the facts of a run that the
// conditions test, and a tracker per rule that takes the runs one at a time.

#include "core/achievements.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavelark::core {

/// The player's part of a run: the run's own part or a co-player's.
struct PlayerPart {
    std::uint64_t score = 0;
    double accuracy = 0.0;
    const RunDetail* detail = nullptr;
};

/// The first part of `run` that names `player` (own part before co-players).
[[nodiscard]] std::optional<PlayerPart> player_part(const PlayEntry& run, std::uint64_t player);

/// A key that a run does not have (a run without a genre).
inline constexpr std::uint32_t no_key = std::numeric_limits<std::uint32_t>::max();

/// What the conditions and rules look at in one run of the player's list.
/// The small whole-number keys are dense indices given out by `RunTable`;
/// equal keys mean equal texts.
struct RunFacts {
    const PlayEntry* entry = nullptr;
    PlayerPart part;
    CalendarFacts calendar;
    std::uint64_t day_number = 0; ///< started_ms div 86 400 000
    std::string_view title_lower; ///< the title, lower-cased
    std::uint32_t song = 0;       ///< (title, artist), exactly
    std::uint32_t artist = 0;     ///< the artist, lower-cased
    std::uint32_t genre = no_key; ///< the genre, lower-cased; no_key without one
    std::uint32_t month = 0;      ///< calendar year and month
    std::uint32_t day = 0;        ///< day number
    std::uint32_t chart = 0;      ///< (title, artist, difficulty text), exactly
    std::uint32_t difficulty = 0; ///< difficulty text, exactly
};

/// The facts of one run taken on its own, without the keys that only a
/// `RunTable` gives out. `title_lower` must outlive the result.
[[nodiscard]] RunFacts single_run_facts(const PlayEntry& run, const PlayerPart& part,
                                        std::string_view title_lower);

/// Whether every condition holds for the run (the first failing one ends the test).
[[nodiscard]] bool holds_all(std::span<const Condition> conditions, const RunFacts& run);

/// What a `Total` adds for one run.
[[nodiscard]] double measure_of(Measure measure, const RunFacts& run);

/// The facts of a player's run list, worked out once and shared by every
/// tracker. The runs must come in start order, as `runs` gives them, and the
/// log they point into must outlive the table.
class RunTable {
public:
    RunTable(std::span<const PlayEntry* const> runs, std::uint64_t player);

    [[nodiscard]] std::span<const RunFacts> facts() const { return facts_; }
    /// How many distinct values each key takes (the size of its index range).
    [[nodiscard]] std::size_t songs() const { return songs_; }
    [[nodiscard]] std::size_t artists() const { return artists_; }
    [[nodiscard]] std::size_t genres() const { return genres_; }
    [[nodiscard]] std::size_t months() const { return months_; }
    [[nodiscard]] std::size_t days() const { return days_; }
    [[nodiscard]] std::size_t charts() const { return charts_; }
    [[nodiscard]] std::size_t difficulties() const { return difficulties_; }

private:
    std::vector<RunFacts> facts_;
    std::vector<std::unique_ptr<std::string>> lowered_titles_;
    std::size_t songs_ = 0;
    std::size_t artists_ = 0;
    std::size_t genres_ = 0;
    std::size_t months_ = 0;
    std::size_t days_ = 0;
    std::size_t charts_ = 0;
    std::size_t difficulties_ = 0;
};

/// The progress of one rule, brought up to date one run at a time: after the
/// k-th `push` of a table's runs, `progress` equals `progress_of` over the
/// first k runs.
class ProgressTracker {
public:
    ProgressTracker(const Rule& rule, const RunTable& table);
    ~ProgressTracker();
    ProgressTracker(ProgressTracker&&) noexcept;
    ProgressTracker& operator=(ProgressTracker&&) noexcept;

    void push(const RunFacts& run);
    [[nodiscard]] AchievementProgress progress() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tavelark::core

#pragma once

// Career statistics over the play history: a player's runs, their totals, the
// per-difficulty rows, the progression and its trend, bests per song and the
// head-to-head with a rival. Pure functions over runs already loaded.

#include "core/difficulty.hpp"
#include "core/history.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace tavelark::core {

/// One run as one player played it: that player's part (the run's own part or
/// the co-player part that carries the id) and the run it belongs to. The run
/// is referenced, so a `PlayerRun` must not outlive the list it came from.
struct PlayerRun {
    RunPart part;
    std::reference_wrapper<const PlayEntry> entry;
};

/// Career totals over a list of runs.
struct CareerSummary {
    std::uint64_t runs = 0;
    std::uint64_t finished = 0;
    std::uint64_t songs = 0; ///< distinct (title, artist) pairs, byte-exact
    double seconds_played = 0.0;
    std::optional<std::uint64_t> best_score;     ///< over finished runs
    std::optional<double> best_accuracy;         ///< over finished runs, NaN ignored
    std::optional<double> mean_accuracy;         ///< finite accuracies of finished runs
    std::optional<double> mean_offset_ms;        ///< finite offsets of all runs
    std::optional<double> overstrums_per_minute; ///< over the minutes of all runs
    std::optional<double> perfect_share;         ///< 0..1, runs with all four judgements
    std::optional<std::uint64_t> last_played_ms;
    std::optional<std::uint32_t> best_streak;
};

/// One row of the per-difficulty breakdown.
struct DifficultyStats {
    Difficulty difficulty = Difficulty::Easy;
    std::uint64_t runs = 0;
    std::uint64_t finished = 0;
    std::optional<double> mean_accuracy;
    std::optional<double> best_accuracy;     ///< present exactly when a run is finished
    std::optional<std::uint64_t> best_score; ///< present exactly when a run is finished
};

/// One finished run on the progression line.
struct ProgressPoint {
    std::uint64_t started_ms = 0;
    std::uint64_t score = 0;
    double accuracy = 0.0;
    std::optional<double> mean_offset_ms;
    std::optional<Difficulty> difficulty;
};

/// A player's best on one song at one difficulty; the two maxima may come
/// from different runs.
struct Best {
    double accuracy = 0.0;
    std::uint64_t score = 0;
};

/// (title, artist, difficulty text), compared as byte strings in that order.
using SongKey = std::tuple<std::string, std::string, std::string>;
using BestMap = std::map<SongKey, Best>;

/// Two players' bests on one song both finished at the same difficulty text.
struct Duel {
    std::string title;
    std::string artist;
    std::string difficulty;
    double player_accuracy = 0.0;
    double rival_accuracy = 0.0;
    std::uint64_t player_score = 0;
    std::uint64_t rival_score = 0;
};

/// The difficulty a run's text names: only the exact lower-case names count
/// ("Hard" or "EASY" name none).
[[nodiscard]] std::optional<Difficulty> run_difficulty(const PlayEntry& run);

/// The runs of one player, oldest first (stable on equal stamps). Autopilot
/// runs never count; practice runs only with `include_practice`; unfinished
/// runs not with `completed_only`. The first part naming the player, own part
/// before co-players, gives at most one `PlayerRun` per run.
[[nodiscard]] std::vector<PlayerRun> runs_of(std::span<const PlayEntry> runs,
                                             std::uint64_t player_id, bool include_practice,
                                             bool completed_only);

/// Career totals; every figure is absent or zero for no runs.
[[nodiscard]] CareerSummary summarize(std::span<const PlayerRun> runs);

/// Exactly four rows, Easy, Medium, Hard, Expert; runs whose difficulty text
/// names none fall in no row.
[[nodiscard]] std::array<DifficultyStats, 4> by_difficulty(std::span<const PlayerRun> runs);

/// One point per finished run, in input order.
[[nodiscard]] std::vector<ProgressPoint> progression(std::span<const PlayerRun> runs);

/// Least-squares slope of the finite values against their position among the
/// finite values (change per value); absent with fewer than three.
[[nodiscard]] std::optional<double> trend(std::span<const double> values);

/// The player's best accuracy and score per (title, artist, difficulty text)
/// over finished runs, practice included.
[[nodiscard]] BestMap bests(std::span<const PlayEntry> runs, std::uint64_t player_id);

/// Songs both players finished at the same difficulty text, largest accuracy
/// gap first, then by title (stable on what is still equal).
[[nodiscard]] std::vector<Duel> head_to_head(std::span<const PlayEntry> runs,
                                             std::uint64_t player_id, std::uint64_t rival_id);

/// `head_to_head` of one player with each of `rival_ids`, one list per rival in
/// that order. The player's bests are built once and every rival's in the same
/// single pass over the runs, so the cost grows with runs plus rivals, not with
/// their product.
[[nodiscard]] std::vector<std::vector<Duel>>
head_to_heads(std::span<const PlayEntry> runs, std::uint64_t player_id,
              std::span<const std::uint64_t> rival_ids);

/// A player's number of runs and of distinct songs.
struct RunsAndSongs {
    std::uint64_t runs = 0;
    std::uint64_t songs = 0; ///< distinct (title, artist) pairs, byte-exact
};

/// For every player a run names, the `runs` and `songs` that
/// `summarize(runs_of(runs, id, include_practice, completed_only))` gives,
/// all in one pass over the runs: the cost grows with the runs, not with
/// the runs times the players.
[[nodiscard]] std::unordered_map<std::uint64_t, RunsAndSongs>
runs_and_songs_by_player(std::span<const PlayEntry> runs, bool include_practice,
                         bool completed_only);

/// Runs that pass the run filter and in which no part names a player, in log order.
[[nodiscard]] std::vector<std::reference_wrapper<const PlayEntry>>
unattributed(std::span<const PlayEntry> runs, bool include_practice, bool completed_only);

} // namespace tavelark::core

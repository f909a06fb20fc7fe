/*
 * Turns a log of play entries into figures per player: career totals, rows by difficulty, points
 * over time, best results and duels between players. `runs_of` comes first for one player: it
 * filters the log and pairs each run with that player's part, and `summarize`, `by_difficulty` and
 * `progression` work on its result without filtering again. `bests` builds on it too, while
 * `head_to_heads` walks the log once for all rivals and has to follow the same filter, order and
 * choice of part. Nothing is kept between calls, but several results refer back into the caller's
 * entries, which must outlive them.
 */
#include "core/stats.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavelark::core {

namespace {

// The run filter shared by `runs_of` and `unattributed`.
bool passes(const PlayEntry& run, bool include_practice, bool completed_only) {
    // No flag lets an autopilot run through, so it counts in no figure made from the filtered
    // runs.
    if (run.autopilot) {
        return false;
    }
    if (run.practice && !include_practice) {
        return false;
    }
    return !(completed_only && !run.completed);
}

// The finished-run figures that the summary and each difficulty row share.
struct FinishedFigures {
    std::uint64_t finished = 0;
    std::optional<std::uint64_t> best_score;
    std::optional<double> best_accuracy;
    double accuracy_sum = 0.0;
    // Counts finite accuracies only, so it may be smaller than `finished`.
    std::uint64_t accuracy_count = 0;

    // Expects the part of a completed run; the callers check that. The bests are optional so that
    // a best of 0 differs from having no finished run.
    void add(const RunPart& part) {
        ++finished;
        best_score = best_score ? std::max(*best_score, part.score) : part.score;
        // fmax ignores NaN, so a NaN first best is replaced by the next real one.
        best_accuracy = best_accuracy ? std::fmax(*best_accuracy, part.accuracy) : part.accuracy;
        // One NaN or infinity in the sum would spoil the mean for good, so such a run still counts
        // as finished but stays out of the mean.
        if (std::isfinite(part.accuracy)) {
            accuracy_sum += part.accuracy;
            ++accuracy_count;
        }
    }

    // Divides by the accuracies summed, not by the finished runs: 90, NaN and 80 give 170 / 2 = 85
    // although `finished` is 3.
    [[nodiscard]] std::optional<double> mean_accuracy() const {
        if (accuracy_count == 0) {
            return std::nullopt;
        }
        return accuracy_sum / static_cast<double>(accuracy_count);
    }
};

} // namespace

// The result may be empty, and callers differ on that: `by_difficulty` drops such a run,
// `progression` keeps its point without a difficulty.
std::optional<Difficulty> run_difficulty(const PlayEntry& run) {
    return difficulty_from_name(run.difficulty);
}

// Gives at most one item per run, oldest first. Each item refers to its entry in `runs` and does
// not copy it, so the caller must keep that storage alive and in place while the result is used.
std::vector<PlayerRun> runs_of(std::span<const PlayEntry> runs, std::uint64_t player_id,
                               bool include_practice, bool completed_only) {
    std::vector<PlayerRun> out;
    for (const PlayEntry& run : runs) {
        if (!passes(run, include_practice, completed_only)) {
            continue;
        }
        // An entry without a player equals no id and falls through to the co-players. The run's
        // own part wins when the id is named in both places.
        if (run.player == player_id) {
            out.push_back({run.own_part(), std::cref(run)});
            continue;
        }
        const auto co = std::find_if(run.co_players.begin(), run.co_players.end(),
                                     [&](const RunPart& part) { return part.player == player_id; });
        if (co != run.co_players.end()) {
            out.push_back({*co, std::cref(run)});
        }
    }
    // The sort is stable so that runs with equal stamps stay in log order; `head_to_heads`
    // reproduces this same order.
    std::stable_sort(out.begin(), out.end(), [](const PlayerRun& a, const PlayerRun& b) {
        return a.entry.get().started_ms < b.entry.get().started_ms;
    });
    return out;
}

// Counts for all players in one pass over the log. A player with no run that passes the filter has
// no entry in the result, rather than one of zeros.
std::unordered_map<std::uint64_t, RunsAndSongs>
runs_and_songs_by_player(std::span<const PlayEntry> runs, bool include_practice,
                         bool completed_only) {
    // Songs are numbered once; each player collects the numbers of their
    // runs' songs, counted distinct at the end.
    std::map<std::pair<std::string_view, std::string_view>, std::uint32_t> song_numbers;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> songs_of;
    std::unordered_map<std::uint64_t, RunsAndSongs> counts;
    std::vector<std::uint64_t> named;
    for (const PlayEntry& run : runs) {
        if (!passes(run, include_practice, completed_only)) {
            continue;
        }
        // A player named in several parts of one run has that run once.
        named.clear();
        if (run.player) {
            named.push_back(*run.player);
        }
        for (const RunPart& part : run.co_players) {
            if (part.player && std::find(named.begin(), named.end(), *part.player) == named.end()) {
                named.push_back(*part.player);
            }
        }
        // Leaves before the song is numbered; these are the runs that `unattributed` returns under
        // the same filter.
        if (named.empty()) {
            continue;
        }
        // The size is taken before the insertion, so new songs get 0, 1, 2 and so on, while a
        // known song keeps its number. The keys are views into the entries, which is enough
        // because the map ends with this call.
        const auto [song, _] = song_numbers.try_emplace(
            {run.title, run.artist}, static_cast<std::uint32_t>(song_numbers.size()));
        for (const std::uint64_t id : named) {
            ++counts[id].runs;
            songs_of[id].push_back(song->second);
        }
    }
    // `unique` needs equal numbers side by side, hence the sort. Songs 0, 1, 0 become 0, 0, 1, and
    // the distance to the end it returns is 2; what lies behind that end is not counted.
    for (auto& [id, songs] : songs_of) {
        std::sort(songs.begin(), songs.end());
        counts[id].songs = static_cast<std::uint64_t>(
            std::distance(songs.begin(), std::unique(songs.begin(), songs.end())));
    }
    return counts;
}

// Totals cover every run given, finished or not; only the score and accuracy figures are limited
// to completed runs. The caller chooses the runs beforehand with the flags of `runs_of`.
CareerSummary summarize(std::span<const PlayerRun> runs) {
    CareerSummary summary;
    std::set<std::pair<std::string_view, std::string_view>> songs;
    double offset_sum = 0.0;
    std::uint64_t offset_count = 0;
    std::uint64_t overstrums = 0;
    bool overstrums_seen = false;
    std::uint64_t perfect_total = 0;
    std::uint64_t judged_total = 0;
    FinishedFigures finished;

    for (const PlayerRun& player_run : runs) {
        const PlayEntry& run = player_run.entry.get();
        const RunDetail& detail = player_run.part.detail;
        ++summary.runs;
        summary.seconds_played += run.played_s;
        songs.emplace(run.title, run.artist);
        summary.last_played_ms = std::max(summary.last_played_ms.value_or(0), run.started_ms);
        if (detail.best_streak) {
            summary.best_streak = std::max(summary.best_streak.value_or(0), *detail.best_streak);
        }
        // A part without a finite offset is left out of both sum and count, so it does not pull
        // the mean towards 0.
        if (detail.mean_offset_ms && std::isfinite(*detail.mean_offset_ms)) {
            offset_sum += *detail.mean_offset_ms;
            ++offset_count;
        }
        // The flag tells a recorded 0 from no record at all, so that a player without such data
        // gets no rate instead of a perfect one.
        if (detail.overstrums) {
            overstrums += *detail.overstrums;
            overstrums_seen = true;
        }
        // All four counts are needed, or the share would rest on a partial total. With 80 perfect,
        // 10 great, 5 good and 5 missed, 80 of 100 gives 0.8. The first operand is widened so that
        // the addition is done in 64 bits.
        if (detail.perfect && detail.great && detail.good && detail.miss) {
            perfect_total += *detail.perfect;
            judged_total +=
                std::uint64_t{*detail.perfect} + *detail.great + *detail.good + *detail.miss;
        }
        if (run.completed) {
            finished.add(player_run.part);
        }
    }

    summary.songs = songs.size();
    if (offset_count > 0) {
        summary.mean_offset_ms = offset_sum / static_cast<double>(offset_count);
    }
    // The check on the time avoids a division by zero. For example, 30 overstrums in 600 seconds
    // are 30 / 10 = 3 per minute.
    if (overstrums_seen && summary.seconds_played > 0.0) {
        summary.overstrums_per_minute =
            static_cast<double>(overstrums) / (summary.seconds_played / 60.0);
    }
    if (judged_total > 0) {
        summary.perfect_share =
            static_cast<double>(perfect_total) / static_cast<double>(judged_total);
    }
    summary.finished = finished.finished;
    summary.best_score = finished.best_score;
    summary.best_accuracy = finished.best_accuracy;
    summary.mean_accuracy = finished.mean_accuracy();
    return summary;
}

std::array<DifficultyStats, 4> by_difficulty(std::span<const PlayerRun> runs) {
    std::array<DifficultyStats, 4> rows;
    std::array<FinishedFigures, 4> finished;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The row's index is the numeric value of its difficulty, and the loop below indexes by
        // the same value. The enum's values must therefore stay 0 to 3. Rows without runs are
        // returned too.
        rows[i].difficulty = static_cast<Difficulty>(i);
    }
    for (const PlayerRun& player_run : runs) {
        const auto difficulty = run_difficulty(player_run.entry.get());
        if (!difficulty) {
            continue;
        }
        const auto index = static_cast<std::size_t>(*difficulty);
        ++rows[index].runs;
        if (player_run.entry.get().completed) {
            finished[index].add(player_run.part);
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].finished = finished[i].finished;
        rows[i].mean_accuracy = finished[i].mean_accuracy();
        rows[i].best_accuracy = finished[i].best_accuracy;
        rows[i].best_score = finished[i].best_score;
    }
    return rows;
}

// Keeps the order of its input, which is oldest first when it comes from `runs_of`. A NaN accuracy
// is passed on as it is.
std::vector<ProgressPoint> progression(std::span<const PlayerRun> runs) {
    std::vector<ProgressPoint> points;
    for (const PlayerRun& player_run : runs) {
        const PlayEntry& run = player_run.entry.get();
        if (!run.completed) {
            continue;
        }
        points.push_back({run.started_ms, player_run.part.score, player_run.part.accuracy,
                          player_run.part.detail.mean_offset_ms, run_difficulty(run)});
    }
    return points;
}

// Slope of the least-squares line through the values, in units per step from one kept value to the
// next. For 90, 92, NaN, 94 the kept values are 90, 92, 94 with means 1 and 92; the sums are 4 and
// 2, so the trend is 2.
std::optional<double> trend(std::span<const double> values) {
    std::vector<double> kept;
    kept.reserve(values.size());
    for (const double value : values) {
        if (std::isfinite(value)) {
            // Dropping a value closes the gap: positions are counted among the kept values, not in
            // the input.
            kept.push_back(value);
        }
    }
    if (kept.size() < 3) {
        return std::nullopt;
    }
    const double n = static_cast<double>(kept.size());
    // The mean of the positions 0 to n − 1, such as 1.5 for four values.
    const double x_mean = (n - 1.0) / 2.0;
    double y_sum = 0.0;
    for (const double y : kept) {
        y_sum += y;
    }
    const double y_mean = y_sum / n;
    double numerator = 0.0;
    double denominator = 0.0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const double dx = static_cast<double>(i) - x_mean;
        numerator += dx * (kept[i] - y_mean);
        denominator += dx * dx;
    }
    if (!(denominator > 0.0)) {
        return std::nullopt;
    }
    return numerator / denominator;
}

// Practice runs count towards a best, unfinished ones do not. `head_to_heads` must filter rivals'
// runs with the same two flags, or the two sides of a duel would be measured differently.
BestMap bests(std::span<const PlayEntry> runs, std::uint64_t player_id) {
    BestMap map;
    for (const PlayerRun& player_run : runs_of(runs, player_id, true, true)) {
        const PlayEntry& run = player_run.entry.get();
        Best& best = map[SongKey{run.title, run.artist, run.difficulty}];
        // fmax keeps the stored value against a NaN accuracy.
        best.accuracy = std::fmax(best.accuracy, player_run.part.accuracy);
        best.score = std::max(best.score, player_run.part.score);
    }
    return map;
}

namespace {

using SongView = std::tuple<std::string_view, std::string_view, std::string_view>;

// Both overloads give title, artist and difficulty in the same order, so an entry can be compared
// with a map key without building strings. The views last only as long as their source.
SongView song_view(const PlayEntry& run) {
    return {run.title, run.artist, run.difficulty};
}

SongView song_view(const SongKey& key) {
    return {std::get<0>(key), std::get<1>(key), std::get<2>(key)};
}

// A rival's slot and a song's position among the player's songs.
struct SlotSong {
    std::size_t slot = 0;
    std::size_t song = 0;

    friend bool operator==(const SlotSong&, const SlotSong&) = default;
};

struct SlotSongHash {
    std::size_t operator()(const SlotSong& at) const noexcept {
        // A plain XOR of the two would give slot 1, song 2 and slot 2, song 1 the same value, 3;
        // multiplying the slot first spreads it over the bits. A collision costs only time, since
        // equality compares both fields.
        return std::hash<std::size_t>{}(at.slot * 0x9E3779B97F4A7C15ULL ^ at.song);
    }
};

// Largest gap first; a gap that is NaN compares equal to any, leaving the
// title to decide; the order the duels came in breaks what is still equal.
void order_duels(std::vector<Duel>& duels) {
    std::stable_sort(duels.begin(), duels.end(), [](const Duel& a, const Duel& b) {
        // The gap has no sign: a song lost by 5 comes before one won by 3.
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
}

} // namespace

std::vector<Duel> head_to_head(std::span<const PlayEntry> runs, std::uint64_t player_id,
                               std::uint64_t rival_id) {
    const std::uint64_t rivals[] = {rival_id};
    // There is one list for each id passed, so the front exists even when no song is shared; it is
    // then empty.
    return std::move(head_to_heads(runs, player_id, rivals).front());
}

// Compares bests, not shared sessions: the two players need never have been in the same run. The
// result has one list per entry of `rival_ids`, in that order.
std::vector<std::vector<Duel>> head_to_heads(std::span<const PlayEntry> runs,
                                             std::uint64_t player_id,
                                             std::span<const std::uint64_t> rival_ids) {
    // `songs` holds iterators into this map, so it must stay unchanged until the duels are built.
    const BestMap mine = bests(runs, player_id);
    // The player's songs in the map's order: a duel is only ever on one of
    // them, and a duel list follows this order before it is sorted.
    std::vector<BestMap::const_iterator> songs;
    songs.reserve(mine.size());
    for (auto it = mine.begin(); it != mine.end(); ++it) {
        songs.push_back(it);
    }

    // One slot per distinct rival. The rivals' bests are keyed by slot and
    // the song's position in `songs`, in one hash table: a tree per rival
    // would cost a walk of scattered nodes for every part.
    std::unordered_map<std::uint64_t, std::size_t> slot_of;
    for (const std::uint64_t id : rival_ids) {
        // A repeated id keeps its first slot: ids 7, 9, 7 give 7 slot 0 and 9 slot 1.
        slot_of.try_emplace(id, slot_of.size());
    }
    std::unordered_map<SlotSong, Best, SlotSongHash> theirs;

    // Each player's runs are visited in the order `runs_of` gives them (by
    // stamp, log order on ties), so every maximum is taken as `bests` takes it.
    std::vector<const PlayEntry*> by_stamp;
    by_stamp.reserve(runs.size());
    for (const PlayEntry& run : runs) {
        if (passes(run, true, true)) {
            by_stamp.push_back(&run);
        }
    }
    // The log is written in play order, so mostly there is nothing to sort.
    const auto earlier = [](const PlayEntry* a, const PlayEntry* b) {
        return a->started_ms < b->started_ms;
    };
    if (!std::is_sorted(by_stamp.begin(), by_stamp.end(), earlier)) {
        std::stable_sort(by_stamp.begin(), by_stamp.end(), earlier);
    }

    std::vector<std::uint64_t> seen;
    for (const PlayEntry* run : by_stamp) {
        const SongView song = song_view(*run);
        // The binary search works only while comparing `song_view` tuples agrees with the map's
        // own order.
        const auto found = std::lower_bound(
            songs.begin(), songs.end(), song,
            [](BestMap::const_iterator a, const SongView& b) { return song_view(a->first) < b; });
        // The search returns the first song not before this one, which may be a different song, so
        // equality is checked as well.
        if (found == songs.end() || song_view((*found)->first) != song) {
            continue;
        }
        const auto index = static_cast<std::size_t>(found - songs.begin());
        // Only the first part that names a player counts for that player,
        // the run's own part before its co-players.
        seen.clear();
        const auto add = [&](const RunPart& part) {
            if (!part.player || std::find(seen.begin(), seen.end(), *part.player) != seen.end()) {
                return;
            }
            seen.push_back(*part.player);
            const auto slot = slot_of.find(*part.player);
            if (slot == slot_of.end()) {
                return;
            }
            Best& best = theirs[SlotSong{slot->second, index}];
            best.accuracy = std::fmax(best.accuracy, part.accuracy);
            best.score = std::max(best.score, part.score);
        };
        add(run->own_part());
        for (const RunPart& part : run->co_players) {
            add(part);
        }
    }

    // Each rival's songs back in the player's map order, as the duel list
    // starts out before it is sorted.
    std::vector<std::vector<std::pair<std::size_t, Best>>> shared(slot_of.size());
    // The hash table yields its entries in no fixed order, which is why each list is sorted by
    // song position below.
    for (const auto& [at, best] : theirs) {
        shared[at.slot].emplace_back(at.song, best);
    }
    std::vector<std::vector<Duel>> out;
    out.reserve(rival_ids.size());
    for (const std::uint64_t id : rival_ids) {
        // Taken by reference and not moved from, because a repeated rival id reads the same slot
        // again.
        auto& songs_shared = shared[slot_of.at(id)];
        std::sort(songs_shared.begin(), songs_shared.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Duel> duels;
        duels.reserve(songs_shared.size());
        for (const auto& [index, best] : songs_shared) {
            const auto& [key, own] = *songs[index];
            duels.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), own.accuracy,
                             best.accuracy, own.score, best.score});
        }
        // The sort is stable, so duels with equal gap and title, such as two difficulties of one
        // song, stay in map order.
        order_duels(duels);
        out.push_back(std::move(duels));
    }
    return out;
}

std::vector<std::reference_wrapper<const PlayEntry>>
unattributed(std::span<const PlayEntry> runs, bool include_practice, bool completed_only) {
    std::vector<std::reference_wrapper<const PlayEntry>> out;
    for (const PlayEntry& run : runs) {
        if (!passes(run, include_practice, completed_only) || run.player) {
            continue;
        }
        // A run belongs to somebody as soon as one co-player is known, even if its own player is
        // not.
        const bool named = std::any_of(run.co_players.begin(), run.co_players.end(),
                                       [](const RunPart& part) { return part.player.has_value(); });
        if (!named) {
            out.push_back(std::cref(run));
        }
    }
    return out;
}

} // namespace tavelark::core

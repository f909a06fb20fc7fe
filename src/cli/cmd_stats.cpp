/*
 * Prints one player's record as indented text: totals, a table by difficulty, a trend, and duels
 * with the other players of the roster. `run_stats` loads the career and passes its roster and
 * runs to `report_stats`, which picks the player and narrows the log to that player's runs. That
 * one list feeds the first three parts, while the duels are worked out from the whole log, since
 * they need the rivals' runs too. If loading or choosing fails, the status is 2 and nothing has
 * gone to the output stream.
 */
#include "cli/cmd_stats.hpp"

#include "cli/commands.hpp"
#include "core/career.hpp"
#include "core/difficulty.hpp"
#include "core/history.hpp"
#include "core/player_choice.hpp"
#include "core/stats.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace tavelark::cli {

namespace {

// Limits the printed rows alone; the count of songs ahead still covers the whole list.
constexpr std::size_t duels_shown = 10;
constexpr std::size_t title_column = 34;

// A title of 35 characters or more is cut to 33 and an ellipsis, so that it
// fills the column exactly; shorter titles are shown whole.
std::string duel_title(std::string_view title) {
    // Lengths are in code points, not bytes: a title of 34 two-byte letters takes 68 bytes and is
    // still shown whole.
    if (core::code_points(title) <= title_column) {
        return std::string(title);
    }
    return std::string(core::first_code_points(title, title_column - 1)) + "\u2026";
}

void print_summary(const core::CareerSummary& summary, std::ostream& out) {
    // Seconds are divided as a double, so 5400 of them print as 90 minutes.
    out << fmt::format("  {} runs, {} finished, {} songs, {} minutes played\n", summary.runs,
                       summary.finished, summary.songs,
                       core::fixed(summary.seconds_played / 60.0, 0));
    // The three values are dereferenced together below, so one missing is enough to choose the
    // other line.
    if (summary.best_score && summary.best_accuracy && summary.mean_accuracy) {
        out << fmt::format("  best {} % accuracy, best score {}, mean {} % (finished runs)\n",
                           core::fixed(*summary.best_accuracy * 100.0, 1), *summary.best_score,
                           core::fixed(*summary.mean_accuracy * 100.0, 1));
    } else {
        out << "  no finished run yet, so no accuracy to report\n";
    }
    if (summary.mean_offset_ms) {
        out << fmt::format("  timing: {} ms on average (negative is early)\n",
                           core::fixed(*summary.mean_offset_ms, 1, true));
    } else {
        out << "  timing: not recorded on any counted run\n";
    }
    if (summary.last_played_ms) {
        out << fmt::format("  last played {}\n", core::iso_utc(*summary.last_played_ms));
    }
}

void print_difficulties(std::span<const core::PlayerRun> runs, std::ostream& out) {
    out << "\n  by difficulty\n";
    for (const core::DifficultyStats& row : core::by_difficulty(runs)) {
        const std::string name = core::pad_right(core::display_name(row.difficulty), 8);
        // Zero runs is tested first, because a row without accuracies would otherwise be reported
        // as played but unfinished.
        if (row.runs == 0) {
            out << fmt::format("    {} never played\n", name);
        } else if (row.best_accuracy && row.mean_accuracy) {
            out << fmt::format("    {} {:>3} runs, {:>3} finished, best {} %, mean {} %\n", name,
                               row.runs, row.finished, core::fixed(*row.best_accuracy * 100.0, 1),
                               core::fixed(*row.mean_accuracy * 100.0, 1));
        } else {
            out << fmt::format("    {} {:>3} runs, none finished\n", name, row.runs);
        }
    }
}

void print_trend(std::span<const core::PlayerRun> runs, std::ostream& out) {
    const std::vector<core::ProgressPoint> points = core::progression(runs);
    std::vector<double> accuracies;
    accuracies.reserve(points.size());
    for (const core::ProgressPoint& point : points) {
        // Keeps the order that `progression` gave, on which the slope depends.
        accuracies.push_back(point.accuracy);
    }
    // The slope is a fraction of accuracy per run: 0.0015 times 10 runs times 100 prints as 1.50
    // points. Without a slope there is nothing to scale, and the other line is printed.
    if (const auto slope = core::trend(accuracies)) {
        // Percentage points per ten finished runs.
        out << fmt::format("\n  trend over {} finished runs: {} points per 10 runs\n",
                           points.size(), core::fixed(*slope * 10.0 * 100.0, 2, true));
    } else {
        out << "\n  not enough finished runs for a trend\n";
    }
}

void print_rival(const std::vector<core::Duel>& duels, const core::Player& rival,
                 std::ostream& out) {
    if (duels.empty()) {
        out << fmt::format("\n  vs {}: no song both have finished at the same difficulty\n",
                           core::Outside{rival.name});
        return;
    }
    // The comparison is strict, so a tie counts as a shared song but not as ahead: 95 against 90,
    // 90 against 90 and 80 against 85 give 1 of 3.
    const auto ahead = std::count_if(duels.begin(), duels.end(), [](const core::Duel& d) {
        return d.player_accuracy > d.rival_accuracy;
    });
    out << fmt::format("\n  vs {}: ahead on {} of {} shared songs\n", core::Outside{rival.name},
                       ahead, duels.size());
    // With 3 duels this prints 3 rows, with 25 the first 10, in the order the list came in.
    for (std::size_t i = 0; i < std::min(duels.size(), duels_shown); ++i) {
        const core::Duel& d = duels[i];
        // Titles and difficulties are padded after `shown()`, so the width is measured on the text
        // that is printed. Five places hold an accuracy up to 100.0, and 97.5 gets one space
        // before it.
        out << fmt::format(
            "    {} {} {} % vs {} %\n",
            core::pad_right(core::Outside{duel_title(d.title)}.shown(), title_column),
            core::pad_right(core::Outside{d.difficulty}.shown(), 7),
            core::pad_left(core::fixed(d.player_accuracy * 100.0, 1), 5),
            core::pad_left(core::fixed(d.rival_accuracy * 100.0, 1), 5));
    }
}

} // namespace

std::uint8_t report_stats(const core::Roster& roster, std::span<const core::PlayEntry> log,
                          const std::optional<std::string>& player, std::ostream& out,
                          std::ostream& err) {
    const auto chosen = core::choose_player(roster, player);
    if (!chosen) {
        err << core::Outside{chosen.error()} << '\n';
        return 2;
    }
    // The first star takes the value out of the result, the second follows it to the player; `me`
    // is a reference, not a copy.
    const core::Player& me = **chosen;
    const std::vector<core::PlayerRun> runs = core::runs_of(log, me.id, true, false);

    out << core::Outside{me.name} << '\n';
    print_summary(core::summarize(runs), out);
    print_difficulties(runs, out);
    print_trend(runs, out);
    // The two vectors are filled in step, so index i means the same rival in both. The loop that
    // prints reads `duels[i]` for `rivals[i]`, and so needs one list per id, in the order of the
    // ids. The pointers refer into `roster.players`, which must not change meanwhile.
    std::vector<const core::Player*> rivals;
    std::vector<std::uint64_t> rival_ids;
    for (const core::Player& other : roster.players) {
        // Compared by id, so another player with the same name is still a rival.
        if (other.id != me.id) {
            rivals.push_back(&other);
            rival_ids.push_back(other.id);
        }
    }
    const std::vector<std::vector<core::Duel>> duels = core::head_to_heads(log, me.id, rival_ids);
    for (std::size_t i = 0; i < rivals.size(); ++i) {
        print_rival(duels[i], *rivals[i], out);
    }
    return 0;
}

std::uint8_t run_stats(const StatsArgs& args, const Env& env) {
    // The loader is given the error stream, and a failure here adds no text of its own.
    const auto career = core::load_career_for_report(env.data_dir, env.err);
    if (!career) {
        return 2;
    }
    return report_stats(career->roster, career->history.runs, args.player, env.out, env.err);
}

} // namespace tavelark::cli

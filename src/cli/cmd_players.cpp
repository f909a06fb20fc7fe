/*
 * Lists the players with their run and song counts, or adds a player to the data folder. Listing
 * only loads the career and counts over its history. Adding first asks for a refusal that needs no
 * data folder, then locks the folder and keeps the lock until the new player is written. Both ways
 * return 0 on success and 2 on failure.
 */
#include "cli/commands.hpp"
#include "core/career.hpp"
#include "core/data_folder_lock.hpp"
#include "core/history.hpp"
#include "core/player.hpp"
#include "core/stats.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <ostream>
#include <string>

namespace tavelark::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t name_width = 24;

std::uint8_t list_players(const std::optional<fs::path>& data_dir, std::ostream& out,
                          std::ostream& err) {
    // A roster listed as nobody would send the user to add a first player
    // over the game's own.
    const auto career = core::load_career_for_report(data_dir, err);
    if (!career) {
        return 2;
    }
    const core::Roster& roster = career->roster;
    const std::vector<core::PlayEntry>& history = career->history.runs;
    // An empty roster does not end the listing: the history may still hold runs credited to
    // nobody, which are counted below.
    if (roster.players.empty()) {
        out << "no players yet \u2014 `tavelark-cli players --add <name>`\n";
    }
    // Both counts over the history have to pass the same two flags. With different ones the player
    // rows and the uncredited total would cover different sets of runs.
    const auto counts = core::runs_and_songs_by_player(history, true, false);
    for (const core::Player& player : roster.players) {
        // A player without runs has no entry in the map and is listed with the default counts.
        const auto found = counts.find(player.id);
        const core::RunsAndSongs summary =
            found == counts.end() ? core::RunsAndSongs{} : found->second;
        out << fmt::format("{:>4}  {} {:>4} runs  {:>3} songs{}\n", player.id,
                           core::pad_right(core::Outside{player.name}.shown(), name_width),
                           summary.runs, summary.songs,
                           roster.selected == player.id ? " (playing)" : "");
    }
    const std::size_t nobody = core::unattributed(history, true, false).size();
    if (nobody > 0) {
        out << fmt::format("\n{} runs are credited to nobody\n", nobody);
    }
    return 0;
}

// A clock set before the epoch gives a negative time, which counts as 0. Cast directly, -1 would
// become 18446744073709551615, a moment far in the future.
std::uint64_t now_ms(const Env& env) {
    const std::int64_t ms = env.now_ms();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint8_t refuse_add(std::string_view name, const core::AddPlayerError& error, const Env& env) {
    env.err << fmt::format("cannot add `{}`: {}\n", core::Outside{name},
                           core::Outside{error.message()});
    return 2;
}

std::uint8_t add_player(std::string_view name, const Env& env) {
    // A name refused whatever the roster holds is refused before the data
    // folder is touched.
    const core::AddPlayerError unplaced = core::add_player_without_data_folder(name, now_ms(env));
    // `unplaced` is an error in every case, since nothing can be added without a folder. With a
    // data folder it matters only when its kind is `Refused`; any other kind is dropped and the
    // real attempt follows.
    if (!env.data_dir || unplaced.kind == core::AddPlayerError::Kind::Refused) {
        return refuse_add(name, unplaced, env);
    }
    // Held for the whole read-modify-write: another add or a sync in
    // between would lose what one of them wrote.
    const core::DataFolderTaker taker{
        .command = "players --add",
        .waiting = [&](const std::string& text) { env.err << core::Outside{text} << '\n'; },
    };
    // The wait for the lock is bounded and runs on the clock and sleep from `env`. `taker` names
    // this command and prints the notices about waiting.
    const auto held = core::lock_data_folder(*env.data_dir, core::command_folder_wait,
                                             env.monotonic, env.sleep, env.pid, taker);
    if (!held) {
        env.err << core::Outside{held.error().message()} << '\n';
        return 2;
    }
    // Takes the held lock as an argument, so it cannot be called without one. The time is read
    // again here, because waiting for the lock may have made the earlier reading old.
    const auto added = core::add_player(*held, name, now_ms(env), env.pid);
    if (!added) {
        return refuse_add(name, added.error(), env);
    }
    if (added->history_copy) {
        env.out << fmt::format("a copy of the log is at {}\n", core::Outside{*added->history_copy});
    }
    // Earlier runs can pass to the new player; the line is left out when there were none.
    if (added->claimed > 0) {
        env.out << fmt::format("{} earlier runs are now {}'s\n", added->claimed,
                               core::Outside{name});
    }
    env.out << fmt::format("added {} (id {})\n", core::Outside{name}, added->id);
    return 0;
}

} // namespace

std::uint8_t run_players(const PlayersArgs& args, const Env& env) {
    if (!args.add) {
        return list_players(env.data_dir, env.out, env.err);
    }
    return add_player(*args.add, env);
}

} // namespace tavelark::cli

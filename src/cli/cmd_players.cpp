#include "cli/commands.hpp"
#include "core/career.hpp"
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
    const core::Career career = core::load_career(data_dir);
    if (career.history.error) {
        // Said, so that the counts below are not taken for the real ones.
        err << core::Outside{career.history.error->message()} << '\n';
    }
    const core::Roster& roster = career.roster;
    const std::vector<core::PlayEntry>& history = career.history.runs;
    if (roster.players.empty()) {
        out << "no players yet \u2014 `tavelark-cli players --add <name>`\n";
    }
    for (const core::Player& player : roster.players) {
        const auto runs = core::runs_of(history, player.id, true, false);
        const core::CareerSummary summary = core::summarize(runs);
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

std::uint64_t now_ms(const Env& env) {
    const std::int64_t ms = env.now_ms();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint8_t add_player(std::string_view name, const Env& env) {
    const auto added = core::add_player(env.data_dir, name, now_ms(env), env.pid);
    if (!added) {
        env.err << fmt::format("cannot add `{}`: {}\n", core::Outside{name},
                               core::Outside{added.error().message()});
        return 2;
    }
    if (added->history_copy) {
        env.out << fmt::format("a copy of the log is at {}\n", core::Outside{*added->history_copy});
    }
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

#include "cli/commands.hpp"
#include "core/career.hpp"
#include "core/fs.hpp"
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
    const core::Roster roster = data_dir ? core::load_roster(*data_dir) : core::Roster{};
    const core::LoadedHistory loaded =
        data_dir ? core::load_history(*data_dir) : core::LoadedHistory{};
    if (loaded.error) {
        // Said, so that the counts below are not taken for the real ones.
        err << loaded.error->message() << '\n';
    }
    const std::vector<core::PlayEntry>& history = loaded.runs;
    if (roster.players.empty()) {
        out << "no players yet \u2014 `tavelark-cli players --add <name>`\n";
    }
    for (const core::Player& player : roster.players) {
        const auto runs = core::runs_of(history, player.id, true, false);
        const core::CareerSummary summary = core::summarize(runs);
        out << fmt::format("{:>4}  {} {:>4} runs  {:>3} songs{}\n", player.id,
                           core::pad_right(player.name, name_width), summary.runs, summary.songs,
                           roster.selected == player.id ? " (playing)" : "");
    }
    const std::size_t nobody = core::unattributed(history, true, false).size();
    if (nobody > 0) {
        out << fmt::format("\n{} runs are credited to nobody\n", nobody);
    }
    return 0;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::uint64_t now_ms(const Env& env) {
    const std::int64_t ms = env.now_ms();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The roster file as this command found it: missing (nothing to lose), or
// its exact bytes, which a failed adoption puts back.
struct RosterFile {
    core::Roster roster;
    std::optional<std::string> bytes;
};

class Adder {
public:
    Adder(std::string_view name, const Env& env)
        : name_(name), env_(env), out_(env.out), err_(env.err) {}

    std::uint8_t run();

private:
    std::uint8_t fail(std::string_view reason) {
        err_ << fmt::format("cannot add `{}`: {}\n", name_, reason);
        return 2;
    }
    std::uint8_t fail(const core::OsError& error) { return fail(error.message()); }

    std::string_view name_;
    const Env& env_;
    std::ostream& out_;
    std::ostream& err_;
};

std::uint8_t Adder::run() {
    // The roster as the game wrote it. A file that exists but does not read
    // as a roster is refused: replacing it would lose the game's players.
    RosterFile file;
    const auto& data = env_.data_dir;
    const auto roster_at = data ? std::optional(core::roster_path(*data)) : std::nullopt;
    if (data) {
        // An add killed half-way leaves its temporary files behind, as large
        // as the history; nothing else will ever take them away.
        core::remove_abandoned_add_temporaries(*data);
    }
    if (roster_at) {
        auto text = core::read_text(*roster_at);
        if (text) {
            auto roster = core::parse_roster(*text);
            if (!roster) {
                return fail(fmt::format("cannot read `{}`: {}", core::display(*roster_at),
                                        roster.error().message()));
            }
            file.roster = std::move(*roster);
            file.bytes = std::move(*text);
        } else if (text.error().kind != core::OsError::Kind::NotFound) {
            return fail(fmt::format("cannot read `{}`: {}", core::display(*roster_at),
                                    text.error().message()));
        }
    }
    core::Roster& roster = file.roster;
    const bool adopting = !roster.adopted && roster.players.empty();
    const std::uint64_t stamp_ms = now_ms(env_);

    const auto id = roster.add(name_, stamp_ms);
    if (!id) {
        return fail(ascii_lower(core::message(id.error())));
    }

    // The first player inherits the runs the history already holds. Only a
    // missing history means there is none; one that cannot be read stops
    // the add before anything is written.
    std::optional<std::string> history;
    std::optional<fs::path> history_at;
    if (adopting) {
        history_at = data ? std::optional(core::history_path(*data)) : std::nullopt;
        if (history_at) {
            auto text = core::read_text(*history_at);
            if (text) {
                history = std::move(*text);
            } else if (text.error().kind != core::OsError::Kind::NotFound) {
                return fail(fmt::format("cannot read `{}`: {}", core::display(*history_at),
                                        text.error().message()));
            }
        }
        roster.adopted = true;
    }

    if (!roster_at) {
        return fail("no data directory on this platform");
    }
    if (roster_at->has_parent_path()) {
        if (auto made = core::make_directories(roster_at->parent_path()); !made) {
            return fail(made.error());
        }
    }
    const std::string roster_text = core::render_roster(roster);

    if (!history) {
        const fs::path temporary = core::add_temporary(*roster_at, env_.pid);
        if (auto written = core::write_file(temporary, roster_text); !written) {
            ::unlink(temporary.c_str());
            return fail(written.error());
        }
        if (auto renamed = core::rename_over(temporary, *roster_at); !renamed) {
            ::unlink(temporary.c_str());
            return fail(renamed.error());
        }
        out_ << fmt::format("added {} (id {})\n", name_, *id);
        return 0;
    }

    // Adoption. The copy of the history comes first, under its name only
    // once whole and never over an earlier one; then the claimed history and
    // the roster go to temporary files, and the renames put the roster in
    // place before the history, so that no run is ever credited to an id no
    // roster holds.
    const auto seconds = stamp_ms / 1000;
    fs::path copy_at = *history_at;
    copy_at.replace_extension(fmt::format(".pre-roster.{}.jsonl", seconds));
    if (auto copied = core::write_new_whole(copy_at, *history, env_.pid); !copied) {
        if (copied.error().kind == core::OsError::Kind::Exists) {
            return fail(fmt::format("`{}` already exists", core::display(copy_at)));
        }
        return fail(copied.error());
    }

    const core::Claim claim = core::claim_unattributed(*history, *id);
    const fs::path history_temporary = core::add_temporary(*history_at, env_.pid);
    const fs::path roster_temporary = core::add_temporary(*roster_at, env_.pid);
    auto cleanup = [&] {
        ::unlink(history_temporary.c_str());
        ::unlink(roster_temporary.c_str());
    };
    if (auto written = core::write_file(history_temporary, claim.text); !written) {
        cleanup();
        return fail(written.error());
    }
    if (auto written = core::write_file(roster_temporary, roster_text); !written) {
        cleanup();
        return fail(written.error());
    }
    if (auto renamed = core::rename_over(roster_temporary, *roster_at); !renamed) {
        cleanup();
        return fail(renamed.error());
    }
    if (auto renamed = core::rename_over(history_temporary, *history_at); !renamed) {
        // The history still credits nobody: put the roster back as it was.
        const core::OsError error = renamed.error();
        cleanup();
        if (file.bytes) {
            if (core::write_file(roster_temporary, *file.bytes) &&
                core::rename_over(roster_temporary, *roster_at)) {
                return fail(error);
            }
            ::unlink(roster_temporary.c_str());
            return fail(fmt::format("{}; the roster at {} now names {} but the history does "
                                    "not credit them",
                                    error.message(), core::display(*roster_at), name_));
        }
        ::unlink(roster_at->c_str());
        return fail(error);
    }

    out_ << fmt::format("a copy of the log is at {}\n", core::display(copy_at));
    if (claim.claimed > 0) {
        out_ << fmt::format("{} earlier runs are now {}'s\n", claim.claimed, name_);
    }
    out_ << fmt::format("added {} (id {})\n", name_, *id);
    return 0;
}

} // namespace

std::uint8_t run_players(const PlayersArgs& args, const Env& env) {
    if (!args.add) {
        return list_players(env.data_dir, env.out, env.err);
    }
    return Adder(*args.add, env).run();
}

} // namespace tavelark::cli

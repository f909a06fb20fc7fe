/*
 * Lists one player's awards by category. `run_awards` loads the career, ending with 2 when there
 * is none, and passes its roster and runs to `report_awards`. That picks the player, assesses the
 * log for the player's id and walks the catalogue once per category, looking up earned awards by
 * id and progress by catalogue index.
 */
#include "cli/cmd_awards.hpp"

#include "cli/commands.hpp"
#include "core/achievements.hpp"
#include "core/career.hpp"
#include "core/history.hpp"
#include "core/player_choice.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavelark::cli {

namespace {

// Titles and the "? ? ?" of secret awards are padded to this same width, so that what follows them
// lines up.
constexpr std::size_t title_column = 22;

} // namespace

std::uint8_t report_awards(const core::Roster& roster, std::span<const core::PlayEntry> log,
                           const std::optional<std::string>& player, bool locked, std::ostream& out,
                           std::ostream& err) {
    const auto chosen = core::choose_player(roster, player);
    if (!chosen) {
        err << "error: " << core::Outside{chosen.error()} << '\n';
        return 1;
    }
    const core::Player& me = **chosen;

    std::map<std::string, std::uint64_t, std::less<>> earned;
    core::Assessment assessment = core::assess(log, me.id);
    for (core::EarnedAchievement& e : assessment.earned) {
        // The ids are moved out, so `assessment.earned` must not be read for them afterwards.
        // Should an id come twice, `emplace` keeps the first stamp.
        earned.emplace(std::move(e.id), e.started_ms);
    }
    const std::vector<core::AchievementProgress>& progress = assessment.progress;
    const auto secret_earned = std::count_if(
        core::CATALOGUE.begin(), core::CATALOGUE.end(),
        [&](const core::Achievement& a) { return a.secret && earned.contains(a.id); });

    out << core::Outside{me.name} << '\n';
    out << fmt::format("  {} of {} earned, {} of them secret\n", earned.size(),
                       core::CATALOGUE.size(), secret_earned);
    for (std::size_t c = 0; c < core::category_count; ++c) {
        const auto category = static_cast<core::Category>(c);
        bool captioned = false;
        // Walked by index because `progress[i]` belongs to `CATALOGUE[i]`; the two must keep the
        // same order and length.
        for (std::size_t i = 0; i < core::CATALOGUE.size(); ++i) {
            const core::Achievement& a = core::CATALOGUE[i];
            const auto stamp = earned.find(a.id);
            if (a.category != category || (!locked && stamp == earned.end())) {
                continue;
            }
            // The caption waits for the first award that passes the filter, so a category with
            // nothing to show leaves no bare heading.
            if (!captioned) {
                out << '\n' << core::caption(category) << '\n';
                captioned = true;
            }
            if (stamp != earned.end()) {
                // The first ten characters of the stamp are its UTC date.
                out << fmt::format("  [x] {} {}\n", core::pad_right(a.title, title_column),
                                   core::iso_utc(stamp->second).substr(0, 10));
            } else if (a.secret) {
                // Chosen before the progress case, so an unearned secret award gives away neither
                // its title nor its target.
                out << fmt::format("  [ ] {} (secret)\n", core::pad_right("? ? ?", title_column));
            } else if (progress[i].target > 1.0) {
                // A value of 37 towards a target of 100 prints "37 / 100". A target of 1 has no
                // steps between to show, so the last case prints the tier instead.
                out << fmt::format("  [ ] {} {} / {}\n", core::pad_right(a.title, title_column),
                                   core::fixed(progress[i].value, 0),
                                   core::fixed(progress[i].target, 0));
            } else {
                out << fmt::format("  [ ] {} {}\n", core::pad_right(a.title, title_column),
                                   core::tier_word(a.tier));
            }
        }
    }
    return 0;
}

std::uint8_t run_awards(const AwardsArgs& args, const Env& env) {
    const auto career = core::load_career_for_report(env.data_dir, env.err);
    if (!career) {
        return 2;
    }
    return report_awards(career->roster, career->history.runs, args.player, args.locked, env.out,
                         env.err);
}

} // namespace tavelark::cli

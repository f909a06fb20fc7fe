/*
 * Reviews how a chart was played, from recorded sessions, and prints a summary, a table of
 * sections and directives for improving it. The review is worked out in one call before anything
 * is printed; the rest lays out its result from top to bottom. Missing sections or directives end
 * the report early with success. Only a report that reaches its end writes the directives to a
 * file, when one is asked for.
 */
#include "cli/commands.hpp"
#include "cli/output_guard.hpp"
#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "telemetry/chart_review.hpp"
#include "telemetry/review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>

namespace tavelark::cli {
namespace {

namespace review = tavelark::telemetry::review;

// The widths here and the heading printed in `run_review` belong together: change one and the
// columns no longer line up. `accuracy` is a fraction and is shown as a percentage, so 0.5 prints
// as 50.0%.
std::string row_line(const review::SectionRow& row) {
    return fmt::format(
        "{:>3}-{:<3}  {:>6}-{:<6}s  {:>5}  {:>5}%  {:>6}ms {:>6}ms  {:>3}/{:<3}  {:>4}",
        row.first_bar, row.end_bar, core::fixed(row.start_s, 1), core::fixed(row.end_s, 1),
        row.judged, core::fixed(row.accuracy * 100.0, 1), core::fixed(row.mean_ms, 1, true),
        core::fixed(row.spread_ms, 1), row.dropped, row.sustains, row.overstrums);
}

// A directive without bars applies to the whole chart.
std::string directive_line(const review::Directive& directive) {
    const std::string place =
        directive.bars ? fmt::format("bars {}-{}", directive.bars->first, directive.bars->second)
                       : std::string("whole chart");
    // The text starts as a lone bracket of size 1, so the size test is false for the first name
    // and true after it. Two names give `["a", "b"]`, and none gives `[]`.
    std::string advice = "[";
    for (const std::string_view name : review::recommendations(directive.problem)) {
        advice += fmt::format("{}\"{}\"", advice.size() > 1 ? ", " : "", name);
    }
    advice += "]";
    return fmt::format("directive: {} at {} — recommend {} (acc {}%, spread {} ms, {} sessions)",
                       review::problem_name(directive.problem), place, advice,
                       core::fixed(directive.evidence.accuracy * 100.0, 1),
                       core::fixed(directive.evidence.stddev_ms, 1), directive.evidence.sessions);
}

} // namespace

std::uint8_t run_review(const ReviewArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;

    review::ReviewRequest request{
        .chart = args.chart,
        .difficulty = args.difficulty,
        .telemetry_dir = args.telemetry_dir,
        .include_autopilot = args.include_autopilot,
        .settings = {},
    };
    // Set on top of the default settings, so that the other thresholds keep their values.
    request.settings.min_sessions = args.min_sessions;
    const auto reviewed = review::review_chart(request, env.data_dir);
    if (!reviewed) {
        err << reviewed.error().message() << '\n';
        using Kind = review::ReviewError::Kind;
        const Kind kind = reviewed.error().kind;
        // 1 says that the chart argument does not fit, being no chart or having no such track; all
        // other errors give 2.
        return kind == Kind::NotAChart || kind == Kind::NoTrack ? 1 : 2;
    }
    out << "evidence: " << core::Outside{reviewed->evidence.source} << '\n';
    const review::Review& result = reviewed->review;
    const std::string& hash = reviewed->chart_hash;
    const std::string& lowered = reviewed->difficulty;
    const auto& song = reviewed->chart.song;

    out << fmt::format("review: \"{}\" — {} <{}>  chart {}\n", core::Outside{song.title},
                       core::Outside{song.artist}, lowered, hash);
    out << fmt::format(
        "sessions: {} used ({} complete), {} stale (other chart version), {} autopilot excluded\n",
        result.used, reviewed->complete, result.stale, result.autopilot_excluded);
    if (!result.fun.empty()) {
        // Summed as a double, so many small ratings cannot overflow their byte type. Ratings of 3,
        // 4 and 5 give 12 / 3 = 4.0. The test for an empty list above keeps the division from
        // meeting zero.
        double sum = 0.0;
        for (const std::uint8_t rating : result.fun) {
            sum += rating;
        }
        out << fmt::format("fun: {}/5 over {} rating(s)\n",
                           core::fixed(sum / static_cast<double>(result.fun.size()), 1),
                           result.fun.size());
    }
    if (!result.versus.empty()) {
        // Only the exact word `better` is counted and all the rest is taken as worse: 5 verdicts
        // with 3 better print 2 worse. The size is cast to the signed type that `count` returns,
        // so the subtraction does not mix signs.
        const auto better = std::count(result.versus.begin(), result.versus.end(), "better");
        out << fmt::format("versus parent version: {} better / {} worse\n", better,
                           static_cast<std::ptrdiff_t>(result.versus.size()) - better);
    }
    if (!result.comments.empty()) {
        out << "what the player said:\n";
        for (const std::string& comment : result.comments) {
            out << "  \u201c" << core::Outside{comment} << "\u201d\n";
        }
    }
    // Having no observations is an answer and not an error, so the status is 0. No directives file
    // is written here, even if one was asked for.
    if (result.sections.empty()) {
        out << "no observations for this chart version yet.\n";
        return 0;
    }
    out << "\nbars      time          judged   acc     mean     spread  sustains  overstrums\n";
    for (const review::SectionRow& row : result.sections) {
        out << row_line(row) << '\n';
    }
    out << '\n';
    // Also a success without a file: one left at that path by an earlier run stays as it is. The
    // message gives both session counts, so that the user can see whether too few sessions are the
    // reason.
    if (result.directives.empty()) {
        out << fmt::format("no directives ({} sessions of this version; {} required).\n",
                           result.used, args.min_sessions);
        return 0;
    }
    for (const review::Directive& directive : result.directives) {
        out << directive_line(directive) << '\n';
    }
    if (!args.directives) {
        return 0;
    }
    // The report is out already; only the file is refused.
    chart::RunInputs inputs{.stores = core::DataStores::of(env.data_dir), .chart = args.chart};
    // The sources of the review are listed as inputs, so that the check can refuse to write the
    // directives over one of them. The audio joins the list only if the song has one.
    if (reviewed->audio) {
        inputs.files.push_back({.path = *reviewed->audio, .what = "the song's audio"});
    }
    add_session_sources(inputs, reviewed->evidence.store, reviewed->evidence.logs);
    const auto checked = args.directives->check(inputs);
    if (!checked) {
        // Flushed first, so that the report comes before the error when both streams end in the
        // same place.
        out.flush();
        err << core::Outside{checked.error().message()} << '\n';
        return 2;
    }
    // A failed write gives 2, the same as a refused path.
    if (auto written = checked->replace(review::directives_json(result.directives), env.pid);
        !written) {
        out.flush();
        err << fmt::format("cannot write `{}`: {}\n", core::Outside{checked->path()},
                           core::Outside{written.error().message()});
        return 2;
    }
    out << fmt::format("directives written to {}\n", core::Outside{checked->path()});
    return 0;
}

} // namespace tavelark::cli

/*
 * Checks one chart file and turns the findings into an exit status: 2 when it does not load, 1
 * when at least one issue is an error, 0 when there are only warnings or none.
 */
#include "chart/io.hpp"
#include "chart/validate.hpp"
#include "cli/commands.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <ostream>

namespace tavelark::cli {

std::uint8_t run_validate(const ValidateArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    const auto chart = chart::load_chart_file(args.chart);
    if (!chart) {
        err << core::Outside{chart.error().message()} << '\n';
        return 2;
    }
    // Not const, because the audio check below appends to the same list; it has to run before the
    // emptiness test, or a misplaced audio file would still be called valid.
    std::vector<chart::Issue> issues = chart->validate();
    // The chart alone cannot show where its audio lies; the file's folder can.
    chart::audio_place_issues(chart->song.audio, args.chart.parent_path(), issues);
    if (issues.empty()) {
        out << fmt::format("`{}` is valid.\n", core::Outside{args.chart});
        return 0;
    }
    std::size_t errors = 0;
    for (const chart::Issue& issue : issues) {
        out << core::Outside{issue.display()} << '\n';
        if (issue.severity == chart::Severity::Error) {
            ++errors;
        }
    }
    if (errors > 0) {
        out << fmt::format("{} error(s) \u2014 the chart is not playable.\n", errors);
        return 1;
    }
    out << "warnings only \u2014 the chart is playable.\n";
    return 0;
}

} // namespace tavelark::cli

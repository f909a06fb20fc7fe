/*
 * Turns one audio file into a saved chart: analysis, generation, validation, the chart file, then
 * its context side file and a printed summary. Each step needs the one before it, and the first
 * three to fail end the run with their own status. Nothing is written until validation has passed,
 * and a failing side file does not change the status.
 */
#include "cli/generate.hpp"

#include "chart/context.hpp"
#include "chart/generate.hpp"
#include "chart/io.hpp"
#include "chart/validate.hpp"
#include "cli/analysis.hpp"
#include "core/difficulty.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace tavelark::cli {

std::uint8_t generate(const std::filesystem::path &audio, const std::optional<std::string> &title,
                      const std::string &artist,
                      const std::optional<std::filesystem::path> &chart_path, std::ostream &out,
                      std::ostream &err) {
    auto run = run_analysis(audio, err);
    if (!run) {
        return run.error();
    }
    const core::SongAnalysis &analysis = run->analysis;

    const bool has_name = audio.has_filename();
    // Worked out even when a title is given, since the stem also names the default chart file:
    // "tune.ogg" gives "tune" and "tune.chart.json".
    const std::string stem = has_name ? core::lossy_utf8(audio.stem().native()) : "song";
    const std::string audio_name = has_name ? core::lossy_utf8(audio.filename().native()) : "audio";

    chart::ChartFile chart =
        chart::generate_chart(analysis, {title.value_or(stem), artist, audio_name});
    // Set before the validation and the save, so that both see the trim the analysis found.
    chart.audio_trim = run->trim;

    const auto issues = chart.validate();
    // Only an `Error` stops the run, but then every issue is printed, the milder ones included.
    // Without an error the milder ones go unreported.
    const bool failed = std::ranges::any_of(
        issues, [](const chart::Issue &i) { return i.severity == chart::Severity::Error; });
    if (failed) {
        err << "generated chart failed its own validation \u2014 this is a bug:\n";
        for (const auto &issue : issues) {
            err << "  " << issue.display() << '\n';
        }
        return 1;
    }

    const std::filesystem::path path =
        chart_path ? *chart_path
                   : std::filesystem::path(audio).replace_filename(stem + ".chart.json");
    // The chart is saved before its side file, so a failure here leaves no context file from this
    // run without its chart.
    if (auto saved = chart::save_chart_file(path, chart); !saved) {
        err << fmt::format("cannot write chart: {}\n", saved.error().message());
        return 2;
    }

    const chart::ChartContext context = chart::context_for(chart, analysis);
    if (auto side = chart::save_context(path, context); side) {
        out << fmt::format("Context   `{}`\n", core::display(*side));
    } else {
        err << fmt::format("context sidecar not written: {}\n", side.error().message());
    }

    out << fmt::format("Generated `{}` \u2014 {:.1f} BPM, {:.0f} s\n", core::display(path),
                       chart.song.bpm, analysis.duration_s);
    for (const chart::ChartDef &def : chart.charts) {
        out << fmt::format("  {:<8} {:>5} notes, {:>2} phrases\n", core::name(def.difficulty),
                           def.notes.size(), def.phrases.size());
    }
    return 0;
}

} // namespace tavelark::cli

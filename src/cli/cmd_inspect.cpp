/*
 * Prints a readable summary of one chart file: its song details, a loudness line when one can be
 * had, and a line of note counts per difficulty. The chart is loaded first, and a failure there is
 * the one way to a non-zero status. The loudness line is optional, so a song that has not been
 * measured still inspects with status 0.
 */
#include "audio/levelling.hpp"
#include "audio/loudness.hpp"
#include "audio/quality.hpp"
#include "chart/io.hpp"
#include "chart/song_folder.hpp"
#include "cli/commands.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>

namespace tavelark::cli {
namespace {

// The loudness line of the song's side file; nothing when the chart's
// folder or audio path is unusable or the side file is missing or invalid.
std::optional<std::string> loudness_line(const Path& chart_path, const std::string& audio_text) {
    // The root has no parent; a bare file name has the working folder.
    const auto folder = chart::chart_folder(chart_path);
    if (!folder) {
        return std::nullopt;
    }
    const auto audio = chart::resolve_audio_path(*folder, audio_text);
    if (!audio) {
        return std::nullopt;
    }
    // Reads a stored report and measures nothing here, so inspecting stays cheap and shows the
    // figures of the last measurement saved.
    const auto report = audio::read_report(*audio);
    if (!report) {
        return std::nullopt;
    }
    // Integrated loudness can be absent from a valid report; the line is still printed, with "n/a"
    // in its place.
    const std::optional<double> lufs = report->measurement.integrated_lufs;
    const double peak = report->measurement.true_peak_dbtp;
    // The gain is worked out from the report by the same `gain_of` that the loudness table uses,
    // so both commands agree on it.
    const audio::levelling::Gain gain = audio::levelling::gain_of(*report);
    const std::string limited = gain.peak_limited ? " (peak-limited)" : "";
    const std::string loudness = lufs ? fmt::format("{:.1f}", *lufs) : std::string("n/a");
    // Shows the first issue only, to keep to one line; the empty test must come before `front()`,
    // which is undefined on an empty list.
    const std::string issue =
        report->quality.issues.empty()
            ? std::string()
            : fmt::format(" \u2014 {}", core::Outside{report->quality.issues.front().what});
    // The plus flag gives the gain a sign either way: 1.5 prints as "+1.5 dB" and -4.5 as "-4.5
    // dB".
    return fmt::format("  loudness    {} LUFS, {:.1f} dBTP, gain {:+.1f} dB{}; audio {}{}\n",
                       loudness, peak, gain.db, limited,
                       audio::verdict_name(report->quality.verdict), issue);
}

} // namespace

std::uint8_t run_inspect(const InspectArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    const auto chart = chart::load_chart_file(args.chart);
    if (!chart) {
        err << core::Outside{chart.error().message()} << '\n';
        return 2;
    }
    const chart::SongMeta& song = chart->song;
    out << fmt::format("`{}`\n", core::Outside{args.chart});
    out << fmt::format("  format      v{}\n", chart->format_version);
    out << fmt::format("  title       {}\n", core::Outside{song.title});
    out << fmt::format("  artist      {}\n", core::Outside{song.artist});
    out << fmt::format("  audio       {}\n", core::Outside{song.audio});
    out << fmt::format("  bpm         {:.1f}\n", song.bpm);
    out << fmt::format("  offset      {:.3f} s\n", song.offset_s);
    if (song.duration_s) {
        out << fmt::format("  duration    {:.1f} s\n", *song.duration_s);
    }
    // An empty result drops the line silently, without a message or a change of status.
    if (const auto line = loudness_line(args.chart, song.audio)) {
        out << *line;
    }
    for (const chart::ChartDef& def : chart->charts) {
        // Sustains and hopos are counted independently, so one note can be in both: three notes,
        // of which one has a length of 0.5 and is also a hopo, give "3 notes (1 sustains, 1
        // hopos)".
        const auto sustains = std::count_if(def.notes.begin(), def.notes.end(),
                                            [](const chart::ChartNote& n) { return n.len > 0.0; });
        const auto hopos = std::count_if(def.notes.begin(), def.notes.end(),
                                         [](const chart::ChartNote& n) { return n.hopo; });
        out << fmt::format("  {:<8}  {:>5} notes ({} sustains, {} hopos), {} phrases\n",
                           core::name(def.difficulty), def.notes.size(), sustains, hopos,
                           def.phrases.size());
    }
    return 0;
}

} // namespace tavelark::cli

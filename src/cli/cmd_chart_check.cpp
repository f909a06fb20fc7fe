#include "audio/decode.hpp"
#include "audio/mark.hpp"
#include "audio/wav.hpp"
#include "chart/fit.hpp"
#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "cli/commands.hpp"
#include "core/data_stores.hpp"
#include "core/difficulty.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "meter/song.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <ostream>
#include <ranges>
#include <utility>
#include <vector>

namespace tavelark::cli {
namespace {

/// The click track's default name: beside the chart, its extension replaced.
std::filesystem::path default_out(const std::filesystem::path& chart) {
    std::filesystem::path path = chart;
    path.replace_extension("chart-check.wav");
    return path;
}

/// Tells why the chart could not be loaded.
void tell_unloaded(std::ostream& err, const std::filesystem::path& chart_path,
                   const chart::ChartIoError& why) {
    // A chart past the reader's limit carries no system error: it is told
    // by its size, as validate and inspect tell it.
    if (why.kind == chart::ChartIoError::Kind::TooLarge) {
        err << core::Outside{why.message()} << '\n';
        return;
    }
    const bool parsed = why.kind == chart::ChartIoError::Kind::Invalid;
    err << fmt::format("cannot {} `{}`: {}\n", parsed ? "parse" : "read", core::Outside{chart_path},
                       core::Outside{parsed ? why.reason : why.os.message()});
}

/// Writes the click track to `out` (default: the chart path with the
/// extension "chart-check.wav"), never over the song, the chart or a store
/// of the data folder `data_dir`, and
/// returns where; or tells why it cannot and returns the exit status.
std::expected<std::filesystem::path, std::uint8_t>
write_click_track(const std::optional<Output>& out, const std::filesystem::path& song,
                  const std::filesystem::path& chart_path, const std::vector<float>& marked,
                  std::uint32_t sample_rate, const std::optional<std::filesystem::path>& data_dir,
                  std::int64_t pid, std::ostream& err) {
    const Output target = out ? *out : Output(default_out(chart_path));
    const auto checked =
        target.check({.stores = core::DataStores::of(data_dir),
                      .chart = chart_path,
                      .files = {{.path = song, .what = "the song being checked"},
                                {.path = chart_path, .what = "the chart being checked"}}});
    if (!checked) {
        err << core::Outside{checked.error().message()} << '\n';
        return std::unexpected(checked.error().is_games_file() ? 2 : 1);
    }
    // The default name lies in the chart's folder: never written through a
    // link planted there. A path the user gave is theirs to point anywhere.
    if (const auto written =
            checked->replace(audio::as_text(audio::wav_bytes16(marked, 1, sample_rate)), pid,
                             out ? core::Links::Follow : core::Links::Refuse);
        !written) {
        err << fmt::format("cannot write `{}`: {}\n", core::Outside{checked->path()},
                           core::Outside{written.error().message()});
        return std::unexpected(1);
    }
    return checked->path();
}

void write_report(std::ostream& out, const chart::ChartFile& chart, core::Difficulty difficulty,
                  const audio::Window& window, const chart::fit::Fit& fit,
                  const std::filesystem::path& wav) {
    out << fmt::format("Chart check `{}` \u2014 {}\n", core::Outside{chart.song.title},
                       core::name(difficulty));
    out << fmt::format("  window        {:>8.1f} \u2013 {:.1f} s\n", window.start_s, window.end_s);
    out << fmt::format("  notes         {:>8}   ({:.2f}/s, {:.0f} % sustains)\n", fit.notes,
                       fit.notes_per_s, fit.sustain_share * 100.0);
    if (fit.on_grid) {
        out << fmt::format("  on the grid   {:>7.0f} %\n", *fit.on_grid * 100.0);
    } else {
        out << "  on the grid          \u2014   (this chart carries no grid)\n";
    }
    out << fmt::format("  with an attack{:>7.0f} %   (a detected onset within {:.0f} ms)\n",
                       fit.with_attack * 100.0, chart::fit::attack_window_s * 1000.0);
    if (fit.median_offset_s) {
        out << fmt::format(
            "  median offset {:>+8.1f} ms  (positive = charted later than the attack)\n",
            *fit.median_offset_s * 1000.0);
    } else {
        out << "  median offset        \u2014   (no note had an onset near it)\n";
    }
    out << fmt::format("wrote {} \u2014 a click beside the music is a note beside the music\n",
                       core::Outside{wav});
}

/// Checks `difficulty` of the chart at `chart` against `song` in the window
/// from `from` (else the chart's preview start when `secs` is given, else 0;
/// negative or NaN counts as 0) for `secs` seconds (else to the song's end),
/// writes the click track to `out` (default: the chart path with the
/// extension "chart-check.wav") and prints the report. Returns 0; 1 when the
/// click track cannot be written; 2 when the chart cannot be read or parsed,
/// lacks the difficulty, the song cannot be decoded or the window is empty.
std::uint8_t check(const std::filesystem::path& song, const std::filesystem::path& chart_path,
                   core::Difficulty difficulty, std::optional<double> from,
                   std::optional<double> secs, const std::optional<Output>& out,
                   std::ostream& out_stream, std::ostream& err, const Env& env) {
    const auto chart = chart::load_chart_file(chart_path);
    if (!chart) {
        tell_unloaded(err, chart_path, chart.error());
        return 2;
    }
    const auto def = std::ranges::find(chart->charts, difficulty, &chart::ChartDef::difficulty);
    if (def == chart->charts.end()) {
        err << fmt::format("`{}` carries no {} chart\n", core::Outside{chart_path}, difficulty);
        return 2;
    }
    const auto audio = meter::decode_for_analysis(song);
    if (!audio) {
        err << core::Outside{audio.error().message()} << '\n';
        return 2;
    }

    const audio::Window window =
        audio::check_window(from, secs, chart->song.preview_start_s, audio->duration_s());
    if (window.is_empty()) {
        err << fmt::format("the window {:.1f}\u2013{:.1f} s is empty\n", window.start_s,
                           window.end_s);
        return 2;
    }

    // Only the analysing line and the tracker's report are shown here.
    const meter::AnalyzedSong analyzed =
        meter::analyze_decoded(song, *audio, env.models.registry, env.model_store,
                               [&err](const meter::AnalysisEvent& event) {
                                   if (event.kind != meter::AnalysisEvent::Kind::CapNote) {
                                       err << core::Outside{event.line} << '\n';
                                   }
                               });
    const chart::BeatGrid* grid = chart->grid ? &*chart->grid : nullptr;
    const chart::fit::Fit fit = chart::fit::measure(def->notes, grid, analyzed.analysis.onsets,
                                                    window.start_s, window.end_s);

    const auto note_times = std::views::transform(def->notes, &chart::ChartNote::time);
    const std::vector<float> marked =
        audio::clicks_in_window(audio->samples, audio->sample_rate, window,
                                std::vector<double>(note_times.begin(), note_times.end()));

    const auto wav = write_click_track(out, song, chart_path, marked, audio->sample_rate,
                                       env.data_dir, env.pid, err);
    if (!wav) {
        return wav.error();
    }
    write_report(out_stream, *chart, difficulty, window, fit, *wav);
    return 0;
}

} // namespace

std::uint8_t run_chart_check(const ChartCheckArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    // The difficulty is checked before any file is touched.
    auto difficulty = core::parse_difficulty(args.difficulty);
    if (!difficulty) {
        err << "unknown difficulty `" << core::Outside{args.difficulty} << "`\n";
        return 2;
    }
    return check(args.song, args.chart, *difficulty, args.from, args.secs, args.out, out, err, env);
}

} // namespace tavelark::cli

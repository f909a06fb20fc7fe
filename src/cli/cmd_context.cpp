#include "chart/context.hpp"
#include "chart/io.hpp"
#include "chart/song_folder.hpp"
#include "cli/commands.hpp"
#include "core/song_folders.hpp"
#include "core/text.hpp"
#include "meter/song.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavelark::cli {
namespace {

/// Writes the side files of every numbered version in the chart's folder
/// (sorted by path), then of the chart itself when it is not one of them,
/// all from one analysis of the chart's audio. Returns "{} version(s), {}
/// note context(s)", or the one-line reason it stopped: "a chart needs a
/// folder", the chart reader's message, the audio path's refusal, the
/// decoder's message or "cannot write beside `{}`: {}" (side files written
/// before that stay). The beat tracker's line, if any, goes to `err`.
std::expected<std::string, std::string> build(const std::filesystem::path& chart_path,
                                              std::ostream& err, const Env& env) {
    const auto folder = chart::chart_folder(chart_path);
    if (!folder) {
        return std::unexpected(std::string("a chart needs a folder"));
    }
    auto chart = chart::load_chart_file(chart_path);
    if (!chart) {
        return std::unexpected(chart.error().message());
    }
    // The audio text goes through the same checks as for every other reader,
    // so a chart cannot make this command read a file outside its folder.
    auto audio_path = chart::resolve_audio_path(*folder, chart->song.audio);
    if (!audio_path) {
        return std::unexpected(audio_path.error().message());
    }
    // Of the step's announcements only the tracker's report is shown.
    const auto song = meter::analyze_song(*audio_path, env.models.registry, env.model_store,
                                          [&err](const meter::AnalysisEvent& event) {
                                              if (event.kind == meter::AnalysisEvent::Kind::Meter) {
                                                  err << core::Outside{event.line} << '\n';
                                              }
                                          });
    if (!song) {
        return std::unexpected(song.error().message());
    }
    const auto written = chart::save_version_contexts(chart_path, *folder, song->analysis);
    if (!written) {
        return std::unexpected(written.error().message());
    }
    return fmt::format("{} version(s), {} note context(s)", written->versions, written->notes);
}

/// `context <chart>`: "{path}: {summary}" on `out` and 0, or "{path}:
/// {error}" on `err` and 1.
std::uint8_t run_one(const std::filesystem::path& chart, std::ostream& out, std::ostream& err,
                     const Env& env) {
    auto built = build(chart, err, env);
    if (!built) {
        err << core::Outside{chart} << ": " << core::Outside{built.error()} << '\n';
        return 1;
    }
    out << core::Outside{chart} << ": " << *built << '\n';
    return 0;
}

/// `context --all <songs>`: builds each song folder from its `any_chart`,
/// in path order, one line per folder, then an empty line and the count
/// line. 2 when the directory cannot be listed, 1 when a folder failed, else 0.
std::uint8_t run_all(const std::filesystem::path& songs, std::ostream& out, std::ostream& err,
                     const Env& env) {
    auto folders = core::song_folders(songs);
    if (!folders) {
        err << fmt::format("cannot list `{}`: {}\n", core::Outside{songs},
                           core::OsError::from_errno(folders.error().value()).message());
        return 2;
    }
    std::size_t written = 0;
    std::size_t without_chart = 0;
    std::size_t failed = 0;
    for (const std::filesystem::path& folder : *folders) {
        const auto chart = chart::any_chart(folder);
        if (!chart) {
            ++without_chart;
            continue;
        }
        auto built = build(*chart, err, env);
        if (built) {
            out << core::Outside{folder} << ": " << *built << '\n';
            ++written;
        } else {
            err << core::Outside{folder} << ": " << core::Outside{built.error()} << '\n';
            ++failed;
        }
    }
    out << fmt::format("\n{} song(s) written, {} without a chart, {} failed\n", written,
                       without_chart, failed);
    return failed > 0 ? 1 : 0;
}

} // namespace

std::uint8_t run_context(const ContextArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    return args.all ? run_all(args.path, out, err, env) : run_one(args.path, out, err, env);
}

} // namespace tavelark::cli

#include "cli/commands.hpp"
#include "cli/context.hpp"

#include "audio/analysis/analyzer.hpp"
#include "audio/decode.hpp"
#include "chart/io.hpp"
#include "cli/analysis.hpp"
#include "core/song_folders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <utility>

namespace tavelark::cli {
namespace context {
namespace {

/// The folder a chart lies in: empty for a bare file name (the working
/// folder), nothing for a root or an empty path.
std::optional<std::filesystem::path> folder_of(const std::filesystem::path &chart) {
    if (chart.empty() || (chart.has_root_path() && chart.relative_path().empty())) {
        return std::nullopt;
    }
    return chart.parent_path();
}

} // namespace

std::expected<std::string, std::string> build(const std::filesystem::path &chart_path,
                                              std::ostream &err) {
    const auto folder = folder_of(chart_path);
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
    auto audio = audio::decode_file(*audio_path);
    if (!audio) {
        return std::unexpected(fmt::format("cannot decode `{}`: {}", core::display(*audio_path),
                                           audio.error().message()));
    }
    core::SongAnalysis analysis = audio::analysis::SpectralAnalyzer{}.analyze(*audio);
    meter(analysis, *audio, err);

    // A bare chart name lies in the working folder: its versions are listed
    // there and named as bare names too, so the given chart is found among
    // them and not built twice.
    std::vector<std::filesystem::path> versions =
        chart::charts_in(folder->empty() ? std::filesystem::path(".") : *folder);
    if (folder->empty()) {
        for (std::filesystem::path &version : versions) {
            version = version.filename();
        }
    }
    std::ranges::sort(versions);
    if (std::ranges::find(versions, chart_path) == versions.end()) {
        versions.push_back(chart_path);
    }

    std::size_t written = 0;
    std::size_t notes = 0;
    for (const std::filesystem::path &version : versions) {
        auto version_chart = chart::load_chart_file(version);
        if (!version_chart) {
            continue;
        }
        const chart::ChartContext context = chart::context_for(*version_chart, analysis);
        for (const auto &[difficulty, records] : context.tracks) {
            notes += records.size();
        }
        if (auto saved = chart::save_context(version, context); !saved) {
            return std::unexpected(fmt::format("cannot write beside `{}`: {}",
                                               core::display(version), saved.error().message()));
        }
        ++written;
    }
    return fmt::format("{} version(s), {} note context(s)", written, notes);
}

std::uint8_t run_one(const std::filesystem::path &chart, std::ostream &out, std::ostream &err) {
    auto built = build(chart, err);
    if (!built) {
        err << core::display(chart) << ": " << built.error() << '\n';
        return 1;
    }
    out << core::display(chart) << ": " << *built << '\n';
    return 0;
}

std::uint8_t run_all(const std::filesystem::path &songs, std::ostream &out, std::ostream &err) {
    auto folders = core::song_folders(songs);
    if (!folders) {
        err << fmt::format("cannot list `{}`: {}\n", core::display(songs),
                           core::OsError::from_errno(folders.error().value()).message());
        return 2;
    }
    std::size_t written = 0;
    std::size_t without_chart = 0;
    std::size_t failed = 0;
    for (const std::filesystem::path &folder : *folders) {
        const auto chart = chart::any_chart(folder);
        if (!chart) {
            ++without_chart;
            continue;
        }
        auto built = build(*chart, err);
        if (built) {
            out << core::display(folder) << ": " << *built << '\n';
            ++written;
        } else {
            err << core::display(folder) << ": " << built.error() << '\n';
            ++failed;
        }
    }
    out << fmt::format("\n{} song(s) written, {} without a chart, {} failed\n", written,
                       without_chart, failed);
    return failed > 0 ? 1 : 0;
}

std::vector<LibraryChart> load_library(const std::filesystem::path &folder) {
    std::vector<std::filesystem::path> candidates = chart::chart_candidates(folder);
    std::ranges::sort(candidates);
    std::vector<LibraryChart> charts;
    for (std::filesystem::path &path : candidates) {
        const auto chart = chart::load_chart_file(path);
        if (!chart) {
            continue;
        }
        if (auto context = chart::load_context(path, *chart)) {
            charts.push_back({std::move(path), std::move(*context)});
        }
    }
    return charts;
}

} // namespace context

std::uint8_t run_context(const ContextArgs &args, std::ostream &out, std::ostream &err) {
    return args.all ? context::run_all(args.path, out, err) : context::run_one(args.path, out, err);
}

} // namespace tavelark::cli

#include "audio/decode.hpp"
#include "chart/convert.hpp"
#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "chart/twin.hpp"
#include "chart/versions.hpp"
#include "cli/commands.hpp"
#include "cli/dossier.hpp"
#include "cli/output_guard.hpp"
#include "cli/review.hpp"
#include "cli/telemetry.hpp"
#include "core/difficulty.hpp"
#include "core/fs.hpp"
#include "meter/song.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace tavelark::cli {

std::uint8_t run_dossier(const DossierArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;

    const auto folder = dossier::folder_of(args.chart);
    if (!folder) {
        err << fmt::format("`{}` has no parent folder\n", core::display(args.chart));
        return 2;
    }
    // A bare chart name lies in the working folder, which is listed then.
    const std::vector<std::string> names =
        chart::names_in(folder->empty() ? std::filesystem::path(".") : *folder)
            .value_or(std::vector<std::string>{});
    const auto pointer = core::read_text(*folder / chart::active_pointer_name);
    const std::string active = chart::resolve_active(
        pointer ? std::optional<std::string_view>(*pointer) : std::nullopt, names);
    const std::filesystem::path chart_path = *folder / active;

    const auto text = core::read_text(chart_path);
    if (!text) {
        err << fmt::format("cannot read `{}`: {}\n", core::display(chart_path),
                           text.error().message());
        return 2;
    }
    auto chart = chart::ChartFile::from_json(*text);
    if (!chart) {
        err << fmt::format("`{}` is not a chart: {}\n", core::display(chart_path),
                           chart.error().message());
        return 1;
    }
    const auto difficulty = core::parse_difficulty(args.difficulty);
    if (!difficulty) {
        err << fmt::format("unknown difficulty `{}` (easy/medium/hard/expert)\n", args.difficulty);
        return 2;
    }
    const auto track = chart->to_track(*difficulty);
    if (!track) {
        err << fmt::format("chart has no playable {} track\n", args.difficulty);
        return 1;
    }

    // The audio text may not lead out of the song folder, and only a
    // regular file is decoded: a blocking open would wait for ever on a
    // FIFO, and reading a device never ends. The file checked is the one
    // decoded, through its descriptor, whatever the name leads to meanwhile.
    const auto audio_path = chart::resolve_audio_path(*folder, chart->song.audio);
    if (!audio_path) {
        err << fmt::format("cannot decode `{}`: {}\n", core::display(*folder / chart->song.audio),
                           audio_path.error().message());
        return 1;
    }
    auto audio_file = core::open_regular_file(*audio_path);
    if (!audio_file) {
        const core::OsError& why = audio_file.error();
        if (why.kind == core::OsError::Kind::NotRegular ||
            (why.kind == core::OsError::Kind::System && why.code == EISDIR)) {
            err << fmt::format("cannot decode `{}`: not a regular file\n",
                               core::display(*audio_path));
        } else {
            const audio::DecodeError unopened{audio::DecodeError::Kind::Open,
                                              core::display(*audio_path), why.message()};
            err << fmt::format("cannot decode `{}`: {}\n", core::display(*audio_path),
                               unopened.message());
        }
        return 1;
    }
    const auto audio = audio::decode_file(std::move(*audio_file), *audio_path);
    if (!audio) {
        err << fmt::format("cannot decode `{}`: {}\n", core::display(*audio_path),
                           audio.error().message());
        return 1;
    }
    const meter::AnalysedSong song = meter::analyze(*audio, env.models.registry, env.data_dir);
    if (const auto line = meter::report_line(song.refinement)) {
        err << *line << '\n';
    }

    // Without a session source the dossier still goes out, without directives.
    const std::string_view lowered = core::name(*difficulty);
    auto evidence = telemetry::sessions_for(chart->song.title, chart->song.artist, lowered,
                                            args.telemetry_dir, env);
    const std::vector<review::Session> sessions =
        evidence ? std::move(evidence->sessions) : std::vector<review::Session>{};
    const std::string hash = chart::chart_hash(*chart);
    review::ReviewSettings settings;
    settings.min_sessions = args.min_sessions;
    review::Review result = review::review(track->events(), hash, sessions, args.include_autopilot,
                                           chart->song.bpm, chart->song.offset_s, settings);

    dossier::Dossier built{
        .difficulty = *difficulty,
        .chart = {},
        .chart_hash = hash,
        .bars = dossier::bar_summaries(song.analysis, chart->song.bpm, chart->song.offset_s,
                                       chart->song.duration_s.value_or(song.analysis.duration_s)),
        .melody = dossier::melody_lines(song.analysis),
        .analysis_bpm = song.analysis.bpm,
        .analysis_bpm_confidence = song.analysis.bpm_confidence,
        .directives = std::move(result.directives),
        .next_version_file = fmt::format("chart.v{}.json", dossier::next_version(names)),
    };
    built.chart = std::move(*chart);

    const std::filesystem::path output =
        args.out ? *args.out : dossier::default_output(*folder, *difficulty);
    const std::string body = dossier::dossier_json(built);
    if (names_chart_file(output, chart_path)) {
        err << chart_file_refusal(output) << '\n';
        return 2;
    }
    if (auto written = core::write_file(output, body); !written) {
        err << fmt::format("cannot write `{}`: {}\n", core::display(output),
                           written.error().message());
        return 2;
    }
    out << fmt::format("dossier: \"{}\" <{}>  active {}  {} bars, {} melody notes, {} "
                       "directive(s)\n",
                       built.chart.song.title, lowered, active, built.bars.size(),
                       built.melody.size(), built.directives.size());
    out << fmt::format("written to {}\n", core::display(output));
    out << fmt::format("next version: {}  parent: {}\n", built.next_version_file, hash);
    return 0;
}

} // namespace tavelark::cli

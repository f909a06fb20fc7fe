/*
 * Gathers what is needed to write the next version of a song's active chart and renders it as
 * JSON. `build` goes from the requested path to the song folder, loads the chart active there,
 * checks the difficulty and its track, and then decodes and analyses the audio. The analysis
 * yields the bar summaries and melody lines, while recorded sessions feed the review that yields
 * the directives. A failure up to and including the analysis ends the build, but a failure to
 * gather sessions does not. `dossier_json` then turns a finished `Dossier` into text without
 * touching any file.
 */
#include "telemetry/dossier.hpp"

#include "audio/decode.hpp"
#include "chart/convert.hpp"
#include "chart/io.hpp"
#include "chart/song_folder.hpp"
#include "chart/twin.hpp"
#include "chart/versions.hpp"
#include "core/fs.hpp"
#include "core/numeric.hpp"
#include "core/text.hpp"
#include "meter/song.hpp"
#include "telemetry/evidence.hpp"
#include "telemetry/location.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <utility>

namespace tavelark::telemetry::dossier {
namespace {

namespace json = core::json;

constexpr std::string_view what_text = "Tavelark design dossier (ADR-0011): everything a design "
                                       "session needs to write the next chart version";
constexpr std::string_view gate_text = "the new version becomes active only after a by-ear A/B "
                                       "against the current one (ADR-0009)";

/// How many of `items` (ascending by `time_of`) start in [start, end).
template <class T, class TimeOf>
std::uint64_t count_in(std::span<const T> items, double start, double end, TimeOf time_of) {
    // Both searches halve the range, which is right only for ascending times. With starts 1.9,
    // 2.0, 3.9 and 4.0 and the range 2.0 to 4.0, `from` lands on 2.0 and `to` on 4.0, giving 2.
    const auto from = std::partition_point(items.begin(), items.end(),
                                           [&](const T& item) { return time_of(item) < start; });
    // Searching onwards from `from` keeps `to` from falling before it, so the difference below
    // cannot be negative.
    const auto to =
        std::partition_point(from, items.end(), [&](const T& item) { return time_of(item) < end; });
    return static_cast<std::uint64_t>(to - from);
}

// Averages the energy frames that the time range touches, rounding outwards: with a hop of 0.5 s,
// the range 1.0 to 2.2 s gives `first` 2 and `last` 5, so frames 2, 3 and 4 count. A frame that
// straddles a bar line therefore enters both bars.
float mean_energy(std::span<const float> energy, double hop_s, double start, double end) {
    const std::size_t first =
        std::min(core::saturating_cast<std::size_t>(std::floor(start / hop_s)), energy.size());
    const std::size_t last =
        std::min(core::saturating_cast<std::size_t>(std::ceil(end / hop_s)), energy.size());
    // Both ends are capped at the number of frames, so a bar past the end of the energy data is
    // empty here. Returning 0 also avoids a division by zero below.
    if (first >= last) {
        return 0.0F;
    }
    double sum = 0.0;
    for (std::size_t i = first; i < last; ++i) {
        sum += static_cast<double>(energy[i]);
    }
    return static_cast<float>(sum / static_cast<double>(last - first));
}

void write_json(json::Writer& w, const BarSummary& bar) {
    w.begin_object();
    w.field("bar", bar.bar);
    w.field("time_s", bar.time_s);
    w.field("onsets", bar.onsets);
    w.key("energy");
    w.number_f32(bar.energy);
    w.field("melody_notes", bar.melody_notes);
    w.end_object();
}

void write_json(json::Writer& w, const MelodyLine& line) {
    w.begin_object();
    w.field("time_s", line.time_s);
    w.field("held_s", line.held_s);
    w.key("midi");
    w.number_f32(line.midi);
    w.key("strength");
    w.number_f32(line.strength);
    w.end_object();
}

void write_json(json::Writer& w, const ConstraintSummary& limits) {
    w.begin_object();
    w.field("difficulty", core::name(limits.difficulty));
    w.field("lanes", limits.lanes);
    w.field("max_chord_size", limits.max_chord_size);
    w.field("min_spacing_s", limits.min_spacing_s);
    w.field("target_notes_per_beat", limits.target_notes_per_beat);
    w.field("hopo_max_gap_s", limits.hopo_max_gap_s);
    w.field("sustain_min_gap_s", limits.sustain_min_gap_s);
    w.end_object();
}

// Leaves `difficulty` empty. The two kinds whose text shows it get it from `refused` in `build`.
DossierError error_of(DossierError::Kind kind, std::filesystem::path path,
                      std::string reason = {}) {
    return DossierError{
        .kind = kind, .path = std::move(path), .difficulty = {}, .reason = std::move(reason)};
}

/// The song of the chart's audio text `audio_text`, decoded and analysed
/// by the analysis step (its announcements unheard: the dossier shows only
/// the tracker's report, from the refinement). The audio text may not lead
/// out of the song folder, and only a regular file is decoded: a blocking
/// open would wait for ever on a FIFO, and reading a device never ends. The
/// file checked is the one decoded, through its descriptor, whatever the
/// name leads to meanwhile.
std::expected<meter::AnalyzedSong, DossierError>
analyze_audio(const std::filesystem::path& folder, std::string_view audio_text,
              const ml::Registry& registry, const std::optional<ml::ModelStore>& store) {
    using Kind = DossierError::Kind;
    const auto audio_path = chart::resolve_audio_path(folder, audio_text);
    if (!audio_path) {
        // There is no resolved path to report at this point, so the error names the folder joined
        // with the chart's own audio text.
        return std::unexpected(
            error_of(Kind::Undecodable, folder / audio_text, audio_path.error().message()));
    }
    auto audio_file = core::open_regular_file(*audio_path, audio::audio_file_size_limit);
    if (!audio_file) {
        const core::OsError& why = audio_file.error();
        // A folder may be reported as the system error EISDIR instead of as `NotRegular`; both get
        // the same plain reason.
        if (why.kind == core::OsError::Kind::NotRegular ||
            (why.kind == core::OsError::Kind::System && why.code == EISDIR)) {
            return std::unexpected(error_of(Kind::Undecodable, *audio_path, "not a regular file"));
        }
        // Other open failures borrow the decoder's own wording for a file it could not open, so
        // the reason reads the same as one from the decoder.
        const audio::DecodeError unopened{audio::DecodeError::Kind::Open,
                                          core::display(*audio_path), why.message()};
        return std::unexpected(error_of(Kind::Undecodable, *audio_path, unopened.message()));
    }
    const auto audio = audio::decode_file(std::move(*audio_file), *audio_path);
    if (!audio) {
        return std::unexpected(error_of(Kind::Undecodable, *audio_path, audio.error().message()));
    }
    return meter::analyze_decoded(*audio_path, *audio, registry, store,
                                  [](const meter::AnalysisEvent&) {});
}

} // namespace

std::string DossierError::message() const {
    switch (kind) {
    case Kind::NoFolder:
        return fmt::format("`{}` has no parent folder", core::display(path));
    case Kind::UnreadableChart:
        return fmt::format("cannot read `{}`: {}", core::display(path), reason);
    case Kind::NotAChart:
        return fmt::format("`{}` is not a chart: {}", core::display(path), reason);
    case Kind::UnknownDifficulty:
        return fmt::format("unknown difficulty `{}` (easy/medium/hard/expert)", difficulty);
    case Kind::NoTrack:
        return fmt::format("chart has no playable {} track", difficulty);
    case Kind::Undecodable:
        break;
    }
    return fmt::format("cannot decode `{}`: {}", core::display(path), reason);
}

std::vector<BarSummary> bar_summaries(const core::SongAnalysis& analysis, double bpm,
                                      double offset_s, double duration_s) {
    // A bar is four beats of 60 / bpm seconds, hence 240: at 120 bpm it lasts 2 s. The clamp to 20
    // to 400 bpm keeps it between 12 s and 0.6 s and rules out a division by zero; a NaN tempo
    // becomes 20, because `fmax` returns its other operand.
    const double bar_s = 240.0 / std::fmin(std::fmax(bpm, 20.0), 400.0);
    // Rounds up so that a started bar counts: 60 s of song with an offset of 1 s and 2 s bars is
    // 29.5 bars, giving 30, the last one running past the end. Bars beyond `max_bars` are dropped.
    const std::uint32_t count = std::min(
        core::saturating_cast<std::uint32_t>(std::ceil((duration_s - offset_s) / bar_s)), max_bars);
    // Keeps the divisions by the hop in `mean_energy` away from zero when the analysis carries no
    // usable hop.
    const double hop_s = std::fmax(analysis.energy_hop_s, 0.000001);
    // `count_in` relies on the onsets and the melody notes being in ascending order of `time_s`;
    // neither is sorted here.
    const std::span<const core::Onset> onsets = analysis.onsets;
    const std::span<const core::MelodyNote> melody = analysis.melody;

    std::vector<BarSummary> bars;
    bars.reserve(count);
    for (std::uint32_t b = 0; b < count; ++b) {
        // Computed from the index and not by adding up bar lengths, so rounding errors do not
        // build up over a long song.
        const double start = static_cast<double>(b) * bar_s + offset_s;
        const double end = start + bar_s;
        bars.push_back(BarSummary{
            .bar = b,
            .time_s = start,
            .onsets = count_in(onsets, start, end, [](const core::Onset& o) { return o.time_s; }),
            .energy = mean_energy(analysis.energy, hop_s, start, end),
            .melody_notes =
                count_in(melody, start, end, [](const core::MelodyNote& n) { return n.time_s; }),
        });
    }
    return bars;
}

std::vector<MelodyLine> melody_lines(const core::SongAnalysis& analysis) {
    std::vector<MelodyLine> lines;
    lines.reserve(analysis.melody.size());
    for (const core::MelodyNote& note : analysis.melody) {
        // A note whose end lies before its start is kept, with a held time of 0 instead of a
        // negative one.
        lines.push_back(MelodyLine{
            .time_s = note.time_s,
            .held_s = std::fmax(note.end_s - note.time_s, 0.0),
            .midi = note.midi,
            .strength = note.strength,
        });
    }
    return lines;
}

// Goes one past the largest number found and does not fill gaps: versions 2 and 5 give 6. Names
// without a version number are skipped, and when none has one, or the list is empty, the answer is
// 2.
std::uint64_t next_version(std::span<const std::string> names) {
    std::optional<std::uint32_t> largest;
    for (const std::string& name : names) {
        if (const auto number = chart::version_number(name)) {
            largest = std::max(largest.value_or(0), *number);
        }
    }
    // Widened before the addition, so the largest 32-bit number, 4294967295, gives 4294967296
    // instead of wrapping to 0.
    return largest ? std::uint64_t{*largest} + 1 : 2;
}

std::filesystem::path default_output(const std::filesystem::path& folder,
                                     core::Difficulty difficulty) {
    return folder / fmt::format("dossier-{}.json", core::name(difficulty));
}

// The keys appear in the order of these calls, and each `begin_object` or `begin_array` needs its
// matching end before the enclosing one is closed.
std::string dossier_json(const Dossier& dossier) {
    json::Writer w(json::Style::Pretty);
    w.begin_object();
    w.field("what", what_text);
    w.field("difficulty", core::name(dossier.difficulty));
    w.key("chart");
    chart::write_json(w, dossier.chart);
    w.field("chart_hash", dossier.chart_hash);
    w.key("bars");
    w.begin_array();
    for (const BarSummary& bar : dossier.bars) {
        write_json(w, bar);
    }
    w.end_array();
    w.key("melody");
    w.begin_array();
    for (const MelodyLine& line : dossier.melody) {
        write_json(w, line);
    }
    w.end_array();
    w.field("analysis_bpm", dossier.analysis_bpm);
    w.field("analysis_bpm_confidence", dossier.analysis_bpm_confidence);
    w.key("constraints");
    w.begin_array();
    // Taken from the fixed `constraints` table and not from the dossier, so this section is the
    // same whichever difficulty was asked for.
    for (const ConstraintSummary& limits : constraints) {
        write_json(w, limits);
    }
    w.end_array();
    w.key("directives");
    w.begin_array();
    for (const review::Directive& directive : dossier.directives) {
        review::write_json(w, directive);
    }
    w.end_array();
    w.key("write");
    // Tells the reader of the dossier how to deliver the next version: its file name, the hash of
    // the chart it descends from, which is this dossier's own chart, and the pointer file and
    // condition for making it active.
    w.begin_object();
    w.field("next_version_file", dossier.next_version_file);
    w.field("parent_hash", dossier.chart_hash);
    w.field("pointer_file", chart::active_pointer_name);
    w.field("gate", gate_text);
    w.end_object();
    w.end_object();
    return w.take();
}

std::expected<Built, DossierError> build(const DossierRequest& request,
                                         const ml::Registry& registry,
                                         const std::optional<ml::ModelStore>& store,
                                         const std::optional<std::filesystem::path>& data_dir) {
    using Kind = DossierError::Kind;
    const auto folder = chart::chart_folder(request.chart);
    if (!folder) {
        return std::unexpected(error_of(Kind::NoFolder, request.chart));
    }
    // A folder that cannot be listed offers no version for the pointer.
    const std::vector<std::string> names =
        chart::entry_names(*folder).value_or(std::vector<std::string>{});
    // The same listing picks the active chart here and numbers the next version further down, so
    // both rest on one view of the folder.
    auto loaded = chart::load_active_chart(*folder, names, chart::chart_size_limit);
    if (!loaded) {
        chart::ChartIoError& why = loaded.error();
        if (why.kind == chart::ChartIoError::Kind::Invalid) {
            // Blames the path the loader reports, because the active chart can be another file
            // than the one requested.
            return std::unexpected(
                error_of(Kind::NotAChart, std::move(why.path), std::move(why.reason)));
        }
        std::string reason = why.kind == chart::ChartIoError::Kind::TooLarge
                                 ? core::OsError::too_large(why.path, why.size, why.limit).message()
                                 : why.os.message();
        return std::unexpected(
            error_of(Kind::UnreadableChart, std::move(why.path), std::move(reason)));
    }
    std::string active = std::move(loaded->name);
    std::filesystem::path chart_path = std::move(loaded->path);
    // The chart stays inside `loaded` until the last step of this function; only the name and path
    // have been moved out of it above.
    chart::ChartFile* const chart = &loaded->chart;
    // The path is left empty, since the texts of the two kinds used with it show only the
    // difficulty, just as it was typed.
    const auto refused = [&](Kind kind) {
        DossierError error = error_of(kind, {});
        error.difficulty = request.difficulty;
        return std::unexpected(std::move(error));
    };
    const auto difficulty = core::parse_difficulty(request.difficulty);
    if (!difficulty) {
        return refused(Kind::UnknownDifficulty);
    }
    const auto track = chart->to_track(*difficulty);
    if (!track) {
        return refused(Kind::NoTrack);
    }

    // Comes after the difficulty and track checks, so a mistyped difficulty is refused before any
    // audio is decoded.
    auto song = analyze_audio(*folder, chart->song.audio, registry, store);
    if (!song) {
        return std::unexpected(std::move(song.error()));
    }
    // The file just decoded: `analyze_audio` refused every other outcome.
    std::filesystem::path audio =
        chart::resolve_audio_path(*folder, chart->song.audio).value_or(std::filesystem::path{});

    // Without a session source the dossier still goes out, without directives.
    const std::string_view lowered = core::name(*difficulty);
    auto evidence = sessions_for(chart->song.title, chart->song.artist, lowered,
                                 request.telemetry_dir, data_dir);
    // Moves only the sessions out; the store and log paths in `evidence` are still intact for the
    // block below.
    const std::vector<review::Session> sessions =
        evidence ? std::move(evidence->sessions) : std::vector<review::Session>{};
    std::optional<std::filesystem::path> session_store;
    std::vector<std::filesystem::path> session_logs;
    if (evidence) {
        session_store = std::move(evidence->store);
        session_logs = std::move(evidence->logs);
    } else if (evidence.error().kind == EvidenceError::Kind::Store) {
        session_store = default_store_path(data_dir);
    }
    const std::string hash = chart::chart_hash(*chart);
    // Runs even with an empty session list, so the directives come from the same call in either
    // case.
    review::Review result =
        review::review(track->events(), hash, sessions, request.include_autopilot, chart->song.bpm,
                       chart->song.offset_s, request.settings);

    const core::SongAnalysis& analysis = song->analysis;
    // The bars follow the chart's own tempo and offset, while the tempo the analysis found is only
    // reported beside them. The length is the chart's when it states one, otherwise that of the
    // analysis. `chart` starts empty because the initialisers here still read the loaded one.
    Built built{
        .dossier =
            Dossier{
                .difficulty = *difficulty,
                .chart = {},
                .chart_hash = hash,
                .bars = bar_summaries(analysis, chart->song.bpm, chart->song.offset_s,
                                      chart->song.duration_s.value_or(analysis.duration_s)),
                .melody = melody_lines(analysis),
                .analysis_bpm = analysis.bpm,
                .analysis_bpm_confidence = analysis.bpm_confidence,
                .directives = std::move(result.directives),
                .next_version_file = fmt::format("chart.v{}.json", next_version(names)),
            },
        .active = std::move(active),
        .chart_path = std::move(chart_path),
        .output =
            request.out ? *request.out : chart::OutputArg(default_output(*folder, *difficulty)),
        .is_default_output = !request.out,
        .audio = std::move(audio),
        .session_store = std::move(session_store),
        .session_logs = std::move(session_logs),
        .analysis_note = meter::report_line(song->refinement),
    };
    // Has to stay last: moving the chart any earlier would empty the song fields that the steps
    // above read.
    built.dossier.chart = std::move(*chart);
    return built;
}

} // namespace tavelark::telemetry::dossier

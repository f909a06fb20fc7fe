#pragma once

// The design dossier: everything a design session needs to write the next
// version of a chart, in one pretty JSON object (no final newline). Its
// members, in this order:
//
//   what          a fixed text naming the file
//   difficulty    "easy" ... "expert"
//   chart         the active chart in its own pretty form, as an object
//   chart_hash    that chart's hash
//   bars          [{bar, time_s, onsets, energy (f32), melody_notes}]
//   melody        [{time_s, held_s, midi (f32), strength (f32)}]
//   analysis_bpm, analysis_bpm_confidence
//   constraints   the fixed design limits of the four difficulties
//   directives    the review's directives, as in the directives file
//   write         {next_version_file, parent_hash, pointer_file, gate}

#include "chart/output_guard.hpp"
#include "chart/schema.hpp"
#include "core/difficulty.hpp"
#include "core/json.hpp"
#include "core/music.hpp"
#include "ml/registry.hpp"
#include "ml/store.hpp"
#include "telemetry/review.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavelark::telemetry::dossier {

/// What the analysis hears in one bar.
struct BarSummary {
    /// Counted from 0 at the chart's offset.
    std::uint32_t bar = 0;
    /// The bar's start, seconds.
    double time_s = 0.0;
    /// Onsets from the bar's start up to, not including, its end.
    std::uint64_t onsets = 0;
    /// Mean of the energy envelope over the bar's frames; 0 for none.
    float energy = 0.0F;
    /// Melody notes starting in the bar.
    std::uint64_t melody_notes = 0;
};

/// One melody note of the analysis.
struct MelodyLine {
    double time_s = 0.0;
    /// End minus start, at least 0.
    double held_s = 0.0;
    /// Pitch as a MIDI note number.
    float midi = 0.0F;
    float strength = 0.0F;
};

/// The fixed design limits of one difficulty.
struct ConstraintSummary {
    core::Difficulty difficulty = core::Difficulty::Easy;
    std::uint8_t lanes = 0;
    std::uint8_t max_chord_size = 0;
    double min_spacing_s = 0.0;
    double target_notes_per_beat = 0.0;
    double hopo_max_gap_s = 0.0;
    double sustain_min_gap_s = 0.0;
};

/// The limits of easy, medium, hard and expert, in that order.
inline constexpr std::array<ConstraintSummary, 4> constraints{{
    {core::Difficulty::Easy, 3, 1, 0.45, 0.35, 0.0, 0.9},
    {core::Difficulty::Medium, 4, 2, 0.28, 0.7, 0.0, 0.6},
    {core::Difficulty::Hard, 5, 2, 0.16, 1.3, 0.26, 0.5},
    {core::Difficulty::Expert, 5, 3, 0.1, 2.2, 0.22, 0.45},
}};

/// The most bars a dossier lists: past 16 hours at 400 BPM, so no real
/// chart reaches it, while a bogus duration cannot ask for billions.
inline constexpr std::uint32_t max_bars = 100'000;

/// The whole dossier.
struct Dossier {
    core::Difficulty difficulty = core::Difficulty::Medium;
    chart::ChartFile chart;
    std::string chart_hash;
    std::vector<BarSummary> bars;
    std::vector<MelodyLine> melody;
    double analysis_bpm = 0.0;
    double analysis_bpm_confidence = 0.0;
    std::vector<review::Directive> directives;
    /// The file name of the next version, "chart.v{N}.json".
    std::string next_version_file;
};

/// The bars from `offset_s` to `duration_s`, each 240 / bpm seconds (the
/// tempo clamped to 20..400): as many as the span rounded up, none when the
/// duration is not beyond the offset, at most `max_bars`. Onsets and melody
/// notes are counted from each bar's start up to, not including, its end;
/// the energy is the mean of the envelope frames from floor(start / hop) up
/// to, not including, ceil(end / hop), cut at the envelope's end (the hop
/// taken as at least 1 µs).
[[nodiscard]] std::vector<BarSummary> bar_summaries(const core::SongAnalysis& analysis, double bpm,
                                                    double offset_s, double duration_s);

/// One line per melody note of the analysis, in its order.
[[nodiscard]] std::vector<MelodyLine> melody_lines(const core::SongAnalysis& analysis);

/// One more than the largest numbered version among a folder's file
/// names; 2 when there is none.
[[nodiscard]] std::uint64_t next_version(std::span<const std::string> names);

/// "dossier-{}.json" with the lower-case difficulty name, in `folder`.
[[nodiscard]] std::filesystem::path default_output(const std::filesystem::path& folder,
                                                   core::Difficulty difficulty);

/// The dossier's text: pretty JSON, no final newline.
[[nodiscard]] std::string dossier_json(const Dossier& dossier);

/// Why no dossier could be built.
struct DossierError {
    enum class Kind : std::uint8_t {
        /// `path`: "`{path}` has no parent folder"
        NoFolder,
        /// `path`, `reason`: "cannot read `{path}`: {reason}"
        UnreadableChart,
        /// `path`, `reason`: "`{path}` is not a chart: {reason}"
        NotAChart,
        /// `difficulty`: "unknown difficulty `{difficulty}` (easy/medium/hard/expert)"
        UnknownDifficulty,
        /// `difficulty`: "chart has no playable {difficulty} track"
        NoTrack,
        /// `path`, `reason`: "cannot decode `{path}`: {reason}"
        Undecodable,
    };
    Kind kind = Kind::NoFolder;
    std::filesystem::path path;
    /// The difficulty as typed.
    std::string difficulty;
    std::string reason;

    /// The display text of the kind, as above, without a final newline.
    [[nodiscard]] std::string message() const;
};

/// What to build a dossier of.
struct DossierRequest {
    /// A chart path; the dossier is of its folder's active chart.
    std::filesystem::path chart;
    /// The difficulty's name in any letter case.
    std::string difficulty;
    /// The folder of session logs to read instead of the game's sources.
    std::optional<std::filesystem::path> telemetry_dir;
    bool include_autopilot = false;
    review::ReviewSettings settings;
    /// Where the dossier is to go; none: `default_output` in the folder.
    std::optional<chart::OutputArg> out;
};

/// A built dossier and where it is to be written.
struct Built {
    Dossier dossier;
    /// The active chart's file name and path.
    std::string active;
    std::filesystem::path chart_path;
    /// The dossier's file, still to be checked against what the run read.
    chart::OutputArg output;
    /// Whether `output` is the default name the dossier chose in the song
    /// folder rather than one the user gave.
    bool is_default_output = false;
    /// The song's audio file that was decoded.
    std::filesystem::path audio;
    /// The store the sessions were read from (`Evidence::store`), also when
    /// opening or reading it failed.
    std::optional<std::filesystem::path> session_store;
    /// The log files the sessions were read from (`Evidence::logs`).
    std::vector<std::filesystem::path> session_logs;
    /// The beat tracker's report line, when it has one.
    std::optional<std::string> analysis_note;
};

/// Builds the dossier of the active chart of the folder of
/// `request.chart`: reads that chart (at most `chart::chart_size_limit`
/// bytes), builds its track of
/// `request.difficulty`, decodes the chart's audio (only a regular file
/// inside the folder) and analyses it with the models of `registry` in the
/// model store `store` (none: the beat tracker does not run), then reviews
/// the recorded sessions (the game's sources in the data folder
/// `data_dir`); without a session source the dossier
/// goes without directives. Writes nothing. Errors, in this order:
/// `NoFolder`, `UnreadableChart`, `NotAChart`, `UnknownDifficulty`,
/// `NoTrack`, `Undecodable`.
[[nodiscard]] std::expected<Built, DossierError>
build(const DossierRequest& request, const ml::Registry& registry,
      const std::optional<ml::ModelStore>& store,
      const std::optional<std::filesystem::path>& data_dir);

} // namespace tavelark::telemetry::dossier

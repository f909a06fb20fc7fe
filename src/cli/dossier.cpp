/*
 * Condenses a song analysis into per-bar counts and melody lines, and writes a filled `Dossier` as
 * pretty-printed JSON. The builders work on values handed to them and touch no files, so reading
 * the chart and saving the text are left to the caller. The bar grid is derived from tempo, offset
 * and duration, and the analysis is then sampled on it. Helpers choose the chart's folder, the
 * next version number and the default output name.
 */
#include "cli/dossier.hpp"

#include "chart/versions.hpp"
#include "core/numeric.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tavelark::cli::dossier {
namespace {

namespace json = core::json;

constexpr std::string_view what_text = "Tavelark design dossier (ADR-0011): everything a design "
                                       "session needs to write the next chart version";
constexpr std::string_view gate_text = "the new version becomes active only after a by-ear A/B "
                                       "against the current one (ADR-0009)";

/// How many of `items` (ascending by `time_of`) start in [start, end).
template <class T, class TimeOf>
std::uint64_t count_in(std::span<const T> items, double start, double end, TimeOf time_of) {
    // Two binary searches, which are correct only for ascending times. The second starts at the
    // first one's result, so `to` cannot precede `from`. An item exactly on a bar line counts for
    // the bar that starts there.
    const auto from = std::partition_point(items.begin(), items.end(),
                                           [&](const T& item) { return time_of(item) < start; });
    const auto to =
        std::partition_point(from, items.end(), [&](const T& item) { return time_of(item) < end; });
    return static_cast<std::uint64_t>(to - from);
}

float mean_energy(std::span<const float> energy, double hop_s, double start, double end) {
    // The range is widened to whole frames: with a hop of 0.5 s, 1.0 to 2.2 s covers frames 2, 3
    // and 4. Neighbouring bars can therefore share a frame.
    const std::size_t first =
        std::min(core::saturating_cast<std::size_t>(std::floor(start / hop_s)), energy.size());
    const std::size_t last =
        std::min(core::saturating_cast<std::size_t>(std::ceil(end / hop_s)), energy.size());
    // A bar past the end of the energy curve has both indices clamped to its size; returning here
    // avoids dividing by zero.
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

} // namespace

// An empty path or a bare root such as `/` gives none. A plain file name gives an empty path
// instead, which is a valid result and not a refusal.
std::optional<std::filesystem::path> folder_of(const std::filesystem::path& chart) {
    if (chart.empty() || (chart.has_root_path() && chart.relative_path().empty())) {
        return std::nullopt;
    }
    return chart.parent_path();
}

std::vector<BarSummary> bar_summaries(const core::SongAnalysis& analysis, double bpm,
                                      double offset_s, double duration_s) {
    // Four beats of 60 / bpm seconds: 120 bpm gives 2 s. The clamp keeps a bar between 0.6 s and
    // 12 s, and a NaN tempo becomes 20 because `fmax` returns its other operand.
    const double bar_s = 240.0 / std::fmin(std::fmax(bpm, 20.0), 400.0);
    // Rounded up so that a partial last bar is kept: 9.5 s with an offset of 1 s and 2 s bars
    // gives 4.25, hence 5 bars.
    const std::uint32_t count = std::min(
        core::saturating_cast<std::uint32_t>(std::ceil((duration_s - offset_s) / bar_s)), max_bars);
    // Keeps the divisor in `mean_energy` above zero when the analysis carries no hop.
    const double hop_s = std::fmax(analysis.energy_hop_s, 0.000001);
    const std::span<const core::Onset> onsets = analysis.onsets;
    const std::span<const core::MelodyNote> melody = analysis.melody;

    std::vector<BarSummary> bars;
    bars.reserve(count);
    for (std::uint32_t b = 0; b < count; ++b) {
        // Computed from the index instead of adding up bar lengths, so rounding errors do not
        // accumulate over a long song.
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
    // A note whose end lies before its start is kept, with a held time of 0.
    for (const core::MelodyNote& note : analysis.melody) {
        lines.push_back(MelodyLine{
            .time_s = note.time_s,
            .held_s = std::fmax(note.end_s - note.time_s, 0.0),
            .midi = note.midi,
            .strength = note.strength,
        });
    }
    return lines;
}

std::uint64_t next_version(std::span<const std::string> names) {
    std::optional<std::uint32_t> largest;
    for (const std::string& name : names) {
        if (const auto number = chart::version_number(name)) {
            largest = std::max(largest.value_or(0), *number);
        }
    }
    // One past the largest number, so gaps are not refilled: 2 and 5 give 6. Without any numbered
    // name the answer is 2. Widening before the addition keeps 4294967295 from wrapping to 0.
    return largest ? std::uint64_t{*largest} + 1 : 2;
}

std::filesystem::path default_output(const std::filesystem::path& folder,
                                     core::Difficulty difficulty) {
    return folder / fmt::format("dossier-{}.json", core::name(difficulty));
}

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
    // Writes the whole constraint table, not just the row for the dossier's difficulty.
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
    w.begin_object();
    w.field("next_version_file", dossier.next_version_file);
    // The same hash as `chart_hash` above: the chart described here is the parent of the version
    // to be written.
    w.field("parent_hash", dossier.chart_hash);
    w.field("pointer_file", chart::active_pointer_name);
    w.field("gate", gate_text);
    w.end_object();
    w.end_object();
    return w.take();
}

} // namespace tavelark::cli::dossier

#pragma once

// The note-context side file "{}.context.json" beside a chart version: for
// every chord event of every playable difficulty, six bytes saying what the
// song analysis found at that instant. The game records play per chord
// event; the telemetry store joins those records to these bytes by chart
// hash, difficulty and event index.

#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "core/json.hpp"
#include "core/music.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::chart {

/// The format tag of every side file built here.
inline constexpr std::string_view context_format = "tavelark.context/1";

/// How near an onset must lie to count for an instant, seconds (inclusive).
inline constexpr double context_onset_reach_s = 0.06;
/// How near a beat (and a downbeat to that beat) must lie, seconds (inclusive).
inline constexpr double context_beat_reach_s = 0.03;

/// The six context bytes of one chord event, in stored order.
using ContextRecord = std::array<std::uint8_t, 6>;

/// `flags` bits.
inline constexpr std::uint8_t context_on_beat = 1;
inline constexpr std::uint8_t context_on_downbeat = 2;
inline constexpr std::uint8_t context_no_onset = 4;

/// The six bytes as named fields.
struct NoteContext {
    /// Strength of the onset within 0.06 s, 0..255; 0 when there is none.
    std::uint8_t onset = 0;
    /// The energy envelope at the instant, 0..255.
    std::uint8_t energy = 0;
    /// Brightness of that same onset, 0..255; 0 when there is none.
    std::uint8_t brightness = 0;
    /// Sixteenth within the beat (0..3) plus 4 × beats since the bar's
    /// downbeat (at most 15); 255 when the analysis has fewer than two beats.
    std::uint8_t bar_phase = 0;
    /// 1-based number of the first repeated span covering the nearest beat
    /// (at most 255); 0 when none does.
    std::uint8_t repeat_id = 0;
    /// `context_on_beat`, `context_on_downbeat`, `context_no_onset`.
    std::uint8_t flags = 0;

    /// The bytes in stored order.
    [[nodiscard]] ContextRecord bytes() const noexcept {
        return {onset, energy, brightness, bar_phase, repeat_id, flags};
    }
    /// The named fields of a stored record.
    [[nodiscard]] static NoteContext from_bytes(const ContextRecord& r) noexcept {
        return NoteContext{r[0], r[1], r[2], r[3], r[4], r[5]};
    }
    friend bool operator==(const NoteContext&, const NoteContext&) = default;
};

/// The context of one chart version.
struct ChartContext {
    /// `context_format` in every context built here.
    std::string format;
    /// The chart hash of the version it was computed from.
    std::string chart_hash;
    /// Difficulty name ("easy", ...) → one record per chord event of that
    /// difficulty's track, in event order. Keys in byte order, so four
    /// difficulties come as easy, expert, hard, medium.
    std::map<std::string, std::vector<ContextRecord>> tracks;

    friend bool operator==(const ChartContext&, const ChartContext&) = default;
};

/// The six bytes for the instant `t_s` (seconds) of `analysis`. Onsets and
/// beats must be ascending; both are searched by bisection.
[[nodiscard]] NoteContext context_at(const core::SongAnalysis& analysis, double t_s);

/// The context of every difficulty of `chart` that converts to a track
/// (the others are left out without a word), tagged with `context_format`
/// and the chart's hash.
[[nodiscard]] ChartContext context_for(const ChartFile& chart, const core::SongAnalysis& analysis);

/// The side file of the chart at `chart`: beside it, the file name without
/// one trailing ".json" followed by ".context.json" (chart.v3.json gives
/// chart.v3.context.json; a name without ".json" is kept whole).
[[nodiscard]] std::filesystem::path context_path(const std::filesystem::path& chart);

/// The compact one-line text of the side file: keys format, chart_hash,
/// tracks; each record an array of six integers; no final newline.
[[nodiscard]] std::string context_json(const ChartContext& context);

/// Reads the text of a side file: keys in any order or the array form,
/// unknown keys ignored; every record exactly six integers in 0..255.
[[nodiscard]] std::expected<ChartContext, core::json::ReadError>
parse_context(std::string_view text);

/// Writes the side file of the chart at `chart`: the text goes to the side
/// file's name with its last extension replaced by "part", which is then
/// renamed over it (not forced to disk). Returns the side file's path, or
/// the operating system's error; on failure the temporary file is removed
/// and an earlier side file stays as it was.
[[nodiscard]] std::expected<std::filesystem::path, core::OsError>
save_context(const std::filesystem::path& chart, const ChartContext& context);

/// The stored context of the chart at `chart` when it was made for `chart_file`:
/// tagged `context_format` and carrying its chart hash. Nothing when the side
/// file is missing, unreadable, malformed, foreign or stale; never reports.
[[nodiscard]] std::optional<ChartContext> load_context(const std::filesystem::path& chart,
                                                       const ChartFile& chart_file);

/// The numbered chart versions ("chart.v{N}.json") in `folder`, joined to
/// it, in listing order. Nothing when the folder cannot be listed; entries
/// that cannot be read are skipped.
[[nodiscard]] std::vector<std::filesystem::path> charts_in(const std::filesystem::path& folder);

/// The chart `context --all` builds a song folder from: among the entries
/// ending in ".json" but not ".context.json", sorted as text, the first
/// numbered version, else the first "*.chart.json", else "chart.json".
/// Nothing when there is none or the folder cannot be listed.
[[nodiscard]] std::optional<std::filesystem::path> any_chart(const std::filesystem::path& folder);

/// The chart candidates of a song folder as the telemetry store reads them:
/// every entry whose name ends in ".json" but not ".context.json", joined
/// to the folder, in listing order (whether it is a file is not tested).
/// Nothing when the folder cannot be listed.
[[nodiscard]] std::vector<std::filesystem::path>
chart_candidates(const std::filesystem::path& folder);

/// What `save_version_contexts` wrote: side files, and the note contexts in them.
struct ContextsWritten {
    std::size_t versions = 0;
    std::size_t notes = 0;
};

/// A side file `save_version_contexts` could not write.
struct ContextWriteError {
    /// The chart version the side file belongs to.
    std::filesystem::path version;
    core::OsError error;

    /// "cannot write beside `{version}`: {error}".
    [[nodiscard]] std::string message() const;
};

/// Writes the side file of every numbered version in the folder of the chart
/// at `chart` (sorted by path), then of `chart` itself when it is not one of
/// them, each from `analysis` (the analysis of the song they share). A
/// version that cannot be read as a chart is passed over. The chart's folder
/// is `folder`; an empty one is the working folder, whose versions are then
/// named by their bare names, as `chart` is. Stops at the first side file
/// that cannot be written; those written before it stay.
[[nodiscard]] std::expected<ContextsWritten, ContextWriteError>
save_version_contexts(const std::filesystem::path& chart, const std::filesystem::path& folder,
                      const core::SongAnalysis& analysis);

/// One chart of a song folder with the side file that belongs to it.
struct LibraryChart {
    std::filesystem::path path;
    ChartContext context;
};

/// The charts of a song folder that carry a matching side file, sorted by
/// path: every `chart_candidates` entry that reads as a chart and whose
/// side file `load_context` accepts; the others are passed over silently.
[[nodiscard]] std::vector<LibraryChart> load_library(const std::filesystem::path& folder);

void write_json(core::json::Writer& w, const ChartContext& context);
bool read_json(core::json::Reader& r, ChartContext& context);

} // namespace tavelark::chart

#pragma once

// Building and refreshing a song document from what the library command
// gathered about its folder. A refresh is careful with what is stored: many
// facts only fill gaps, a fact replaces a stored sourced value only when
// that value's origin ranks low enough, and the hand-set fields the
// document lists in `overrides` are never touched; the chart-derived
// sections follow the active chart.

#include "audio/features.hpp"
#include "audio/tags.hpp"
#include "chart/schema.hpp"
#include "library/doc.hpp"
#include "library/folder.hpp"
#include "library/id.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::library::build {

/// Everything the builder learns about one song folder. The library command
/// fills it; the builder only reads it.
struct FolderFacts {
    std::optional<folder::LoudnessFacts> loudness;
    /// The audio file's final path component (invalid UTF-8 replaced), or the
    /// chart's audio text when the path has none.
    std::string filename;
    /// The active chart's file name; only with a chart that passed validation.
    std::optional<std::string> chart_file;
    /// The audio file's extension in ASCII lower case.
    std::optional<std::string> extension;
    /// The audio file's fingerprint text.
    std::optional<std::string> content_hash;
    std::optional<audio::Tags> tags;
    /// Where the song came from; the library command never knows one.
    std::optional<std::string> source_id;
    SourceKind source_kind = SourceKind::LocalFile;
    /// Only with a valid chart: the number of "chart.v{N}.json", else 1.
    std::optional<std::uint32_t> chart_version;
    std::optional<audio::features::Features> features;
    /// The parsed active chart, only when it passed validation; owned by the
    /// caller and alive as long as the facts are used.
    const chart::ChartFile* chart = nullptr;
    /// The folder's import stamp, milliseconds since the Unix epoch.
    std::uint64_t imported_ms = 0;
    folder::LyricFacts lyrics;
};

/// A built document and whether it differs from the one it started from.
struct Built {
    SongDoc doc;
    bool changed = false;
};

/// Key estimates below this confidence count as none.
inline constexpr float least_key_confidence = 0.12F;

/// The analysis run the builder records.
inline constexpr std::string_view features_stage = "features";
inline constexpr std::string_view features_analyzer = "tavelark-features";
inline constexpr std::uint32_t features_version = 1;

/// Builds the document of a folder from its `facts`: a refresh of
/// `previous`, or a new document with `id` when there is none. Values the
/// builder cannot give as finite numbers are left out rather than stored,
/// so that a document reads back as it was built. `now_ms` stamps
/// `updated_at` when anything changed, and a new analysis run. Cannot fail.
[[nodiscard]] Built document_for(const FolderFacts& facts, const std::optional<SongDoc>& previous,
                                 const SongId& id, std::uint64_t now_ms);

/// One instant of a chart difficulty: the time of its first note and how
/// many notes it holds (counted up to 255).
struct ChartEvent {
    double time_s = 0.0;
    std::uint8_t notes = 0;

    bool operator==(const ChartEvent&) const = default;
};

/// Notes within 5 ms of an event join it; the notes of `def` in time order
/// (equal times keep their order), as events in time order.
[[nodiscard]] std::vector<ChartEvent> note_events(const chart::ChartDef& def);

/// The note statistics of one difficulty; `duration_s` is the chart's song
/// duration, for `notes_per_second`. Counts saturate at 4294967295; a rate
/// that would not be a finite number is left out.
[[nodiscard]] ChartStats chart_stats(const chart::ChartDef& def, std::optional<double> duration_s);

} // namespace tavelark::library::build

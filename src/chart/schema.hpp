#pragma once

// The chart file: one version of a song's chart, stored as JSON in
// chart.json and in the numbered versions beside it.

#include "chart/grid.hpp"
#include "core/difficulty.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/note.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::chart {

struct Issue;        // chart/validate.hpp
struct ConvertError; // chart/convert.hpp

/// The artist a song block without "artist" takes.
[[nodiscard]] std::string_view default_artist() noexcept;

/// The "song" block.
struct SongMeta {
    std::string title;
    std::string artist{default_artist()};
    /// The audio file's path, relative to the song folder, as stored.
    std::string audio;
    double bpm = 0.0;
    double offset_s = 0.0;
    std::optional<double> preview_start_s;
    std::optional<double> duration_s;
    /// Display metadata only: left out of the chart hash.
    std::optional<std::string> genre;
};

/// One note: a lane struck at a time, optionally sustained.
struct ChartNote {
    double time = 0.0;     ///< seconds
    std::uint8_t lane = 0; ///< lane number from 0
    double len = 0.0;      ///< sustain length in seconds; 0 for a plain note
    bool hopo = false;     ///< may be played as a hammer-on or pull-off
};

/// One scoring phrase, in seconds.
struct ChartPhrase {
    double start = 0.0;
    double end = 0.0;
};

/// The notes of one difficulty.
struct ChartDef {
    core::Difficulty difficulty = core::Difficulty::Easy;
    std::uint8_t lanes = 0;
    std::vector<ChartNote> notes;
    std::vector<ChartPhrase> phrases;
};

/// Where a chart version came from.
struct Provenance {
    /// The chart hash of the version it was derived from.
    std::string parent_hash;
    std::string designer;
    std::uint64_t created_ms = 0; ///< Unix time in milliseconds
    std::optional<std::string> directive;
};

/// The encoder priming at the start of the audio file.
struct AudioTrim {
    std::uint32_t priming_samples = 0;
    std::uint32_t sample_rate = 0;
};

/// Play rules.
struct Rules {
    std::uint16_t strum_grace_ms = 0;
};

/// A chart file. Lists keep their file order; nothing here is validated
/// beyond the JSON shape and the types (see `validate`).
struct ChartFile {
    std::uint32_t format_version = 0;
    SongMeta song;
    std::vector<ChartDef> charts;
    std::optional<Provenance> provenance;
    std::optional<AudioTrim> audio_trim;
    std::optional<BeatGrid> grid;
    /// Not written when its `strum_grace_ms` is 0, so such a chart reads
    /// back without rules.
    std::optional<Rules> rules;

    /// Reads the JSON text of a chart file: any key order, unknown keys
    /// skipped at every level, duplicate known keys refused, the array form
    /// of every record accepted, only whitespace after the top value. The
    /// error's message is the first problem followed by " at line L column C".
    [[nodiscard]] static std::expected<ChartFile, core::json::ReadError>
    from_json(std::string_view text);

    /// The pretty form every chart writer produces (no final newline).
    [[nodiscard]] std::string to_json_pretty() const;
    /// The same JSON without any whitespace: the chart hash input and the
    /// form `set-genre` writes.
    [[nodiscard]] std::string to_json_compact() const;

    /// Every validation finding, grid findings first (chart/validate.hpp).
    [[nodiscard]] std::vector<Issue> validate() const;

    /// One difficulty as the game plays it (chart/convert.hpp).
    [[nodiscard]] std::expected<core::Track, ConvertError>
    to_track(core::Difficulty difficulty) const;
};

/// The chart hash that names a chart version everywhere: FNV-1a 64 over the
/// compact JSON of the chart without its provenance, audio trim and genre,
/// as 16 lower-case hexadecimal digits.
[[nodiscard]] std::string chart_hash(const ChartFile& chart);

using core::fnv1a64;

bool read_json(core::json::Reader& r, SongMeta& song);
bool read_json(core::json::Reader& r, ChartNote& note);
bool read_json(core::json::Reader& r, ChartPhrase& phrase);
bool read_json(core::json::Reader& r, ChartDef& def);
bool read_json(core::json::Reader& r, Provenance& provenance);
bool read_json(core::json::Reader& r, AudioTrim& trim);
bool read_json(core::json::Reader& r, Rules& rules);
bool read_json(core::json::Reader& r, ChartFile& chart);

void write_json(core::json::Writer& w, const SongMeta& song);
void write_json(core::json::Writer& w, const ChartNote& note);
void write_json(core::json::Writer& w, const ChartPhrase& phrase);
void write_json(core::json::Writer& w, const ChartDef& def);
void write_json(core::json::Writer& w, const Provenance& provenance);
void write_json(core::json::Writer& w, const AudioTrim& trim);
void write_json(core::json::Writer& w, const Rules& rules);
void write_json(core::json::Writer& w, const ChartFile& chart);

} // namespace tavelark::chart

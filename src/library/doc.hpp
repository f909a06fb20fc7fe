#pragma once

// The song document `song.json` of a library song folder: what the library
// knows about the song, section by section.
//
//     { "schema_version": 1, "identity": {...}, "descriptive": {...},
//       "source": {...}, "file": {...}, "musical": {...}, "features": {...},
//       "vocals": {...}, "lyrics": {...}, "gameplay": {...},
//       "analysis": [...], "lifecycle": {...}, "overrides": [...] }
//
// Reading is strict: a known key given twice, a missing required key, a
// value of the wrong type, a number outside its type (an integer field
// written with a fraction part included), a name outside its enumeration,
// a difficulty pair that is not two elements, or a list that is null makes
// the whole document unreadable. Keys the document does not define are
// skipped and not written back. An optional value reads null or a missing
// key as none and is left out when writing; empty lists are left out too,
// except an instrument's `difficulties`. 32-bit float fields are written in
// their shortest 32-bit form, 64-bit ones in their shortest 64-bit form, and
// a value that is not finite as null.
//
// Equality is field by field over every field: texts byte for byte, floats
// as numbers (NaN unequal to itself, 0 equal to -0).

#include "core/difficulty.hpp"
#include "core/json.hpp"
#include "library/lifecycle.hpp"
#include "library/source.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelark::library {

// ------------------------------------------------------------- identity

/// The song's identifiers in outside catalogues; none is interpreted.
struct ExternalIds {
    std::optional<std::string> musicbrainz_recording;
    std::optional<std::string> musicbrainz_release;
    std::optional<std::string> isrc;
    std::optional<std::string> source_id;

    bool operator==(const ExternalIds&) const = default;
};

/// Which song a folder holds. `external` is left out when all four ids are
/// absent.
struct Identity {
    /// The song's id, stored as the text it is (see `SongId`).
    std::string song_id;
    Sourced<std::string> title;
    std::vector<std::string> artists;
    std::optional<Sourced<std::string>> album;
    std::optional<std::string> album_artist;
    std::optional<std::uint32_t> track_number;
    std::optional<std::uint32_t> disc_number;
    ExternalIds external;

    bool operator==(const Identity&) const = default;
};

/// Genres, dates, credits and language; no field required.
struct Descriptive {
    std::vector<Sourced<std::string>> genres;
    std::vector<Sourced<std::string>> subgenres;
    std::optional<Sourced<std::uint16_t>> release_year;
    std::optional<Sourced<std::string>> release_date;
    std::vector<std::string> writers;
    std::vector<std::string> composers;
    std::vector<std::string> producers;
    std::optional<std::string> label;
    std::optional<std::string> copyright;
    std::optional<Sourced<std::string>> language;
    /// The key `explicit`. False is written as false: only an absent value
    /// is left out.
    std::optional<bool> is_explicit;
    std::optional<std::string> comment;

    bool operator==(const Descriptive&) const = default;
};

/// How the audio reached the library, in files "local_file", "youtube" and
/// "other".
enum class SourceKind : std::uint8_t { LocalFile, Youtube, Other };

/// Where the audio came from. The two stamps are stored and carried, never
/// interpreted.
struct SourceInfo {
    SourceKind kind = SourceKind::LocalFile;
    std::optional<std::string> url;
    std::optional<std::string> original_filename;
    std::optional<std::uint64_t> downloaded_at;
    std::optional<std::uint64_t> source_created_at;
    std::optional<std::string> note;

    bool operator==(const SourceInfo&) const = default;
};

/// The song's audio file.
struct FileInfo {
    /// The audio file's name in the song folder.
    std::string filename;
    std::optional<std::uint64_t> size_bytes;
    /// The fingerprint text "fnv1a64:{hash:016x}:{length}".
    std::optional<std::string> content_hash;
    std::optional<std::string> codec;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> bit_depth;
    std::optional<std::uint16_t> channels;
    std::optional<std::uint32_t> bitrate_kbps;
    std::optional<bool> lossy;

    bool operator==(const FileInfo&) const = default;
};

// ------------------------------------------------------------- musical

/// The mode of a key, in files "major" or "minor".
enum class Mode : std::uint8_t { Major, Minor };

/// A musical key: the tonic's pitch class (0..11 as the key estimator
/// numbers them; any 8-bit value reads) and the mode.
struct Key {
    std::uint8_t tonic = 0;
    Mode mode = Mode::Major;

    bool operator==(const Key&) const = default;
};

/// Length, tempo, metre, key and preview point; no field required.
struct Musical {
    std::optional<double> duration_s;
    /// Seconds of the audio that actually sound.
    std::optional<double> sounding_s;
    std::optional<Sourced<double>> bpm;
    std::optional<std::uint8_t> time_signature;
    std::optional<Sourced<Key>> key;
    std::optional<double> preview_start_s;

    bool operator==(const Musical&) const = default;
};

/// Audio measurements, each an optional 32-bit float.
struct Features {
    std::optional<float> energy;
    std::optional<float> loudness_lufs;
    std::optional<float> dynamic_range_lu;
    std::optional<float> bass_energy;
    std::optional<float> mid_energy;
    std::optional<float> high_energy;
    std::optional<float> spectral_centroid_hz;
    std::optional<float> onset_density;
    std::optional<float> beat_strength;

    bool operator==(const Features&) const = default;
};

/// The sung part.
struct VocalMeta {
    std::optional<bool> has_vocals;
    /// Share of the song that is sung.
    std::optional<float> vocal_share;
    std::optional<std::uint8_t> range_low_midi;
    std::optional<std::uint8_t> range_high_midi;
    std::optional<std::uint32_t> note_count;
    std::optional<std::uint32_t> phrase_count;
    std::optional<std::uint32_t> pipeline_version;

    bool operator==(const VocalMeta&) const = default;
};

/// The lyrics that go with the song; `has_lyrics` is required and always
/// written.
struct LyricsMeta {
    bool has_lyrics = false;
    /// The lyrics carry line timing.
    std::optional<bool> synced;
    /// Word-level timing exists.
    std::optional<bool> aligned;
    std::optional<std::string> source;
    std::optional<std::string> language;
    std::optional<float> alignment_confidence;
    std::optional<std::uint32_t> line_count;
    std::optional<std::uint32_t> word_count;

    bool operator==(const LyricsMeta&) const = default;
};

// ------------------------------------------------------------- gameplay

/// An instrument part of a chart, in files "guitar" or "vocals".
enum class Instrument : std::uint8_t { Guitar, Vocals };

/// Note statistics of one difficulty. `note_count` is required; the two
/// other counts read 0 when absent and are always written.
struct ChartStats {
    std::uint32_t note_count = 0;
    std::uint32_t sustain_count = 0;
    std::uint32_t chord_count = 0;
    std::optional<float> notes_per_second;
    std::optional<float> peak_notes_per_second;

    bool operator==(const ChartStats&) const = default;
};

/// The statistics of each difficulty of one instrument part. Each pair is
/// the JSON array `[difficulty name, statistics]`; `difficulties` is written
/// also when empty.
struct InstrumentCharts {
    Instrument instrument = Instrument::Guitar;
    std::vector<std::pair<core::Difficulty, ChartStats>> difficulties;

    bool operator==(const InstrumentCharts&) const = default;
};

/// The active chart and its note statistics per instrument and difficulty.
struct GameplayMeta {
    /// 16 lower-case hexadecimal digits.
    std::optional<std::string> chart_hash;
    std::optional<std::uint32_t> chart_version;
    /// The active chart's file name in the song folder.
    std::optional<std::string> chart_file;
    std::optional<std::uint32_t> chart_format;
    std::optional<std::string> generator_version;
    std::vector<InstrumentCharts> charts;

    bool operator==(const GameplayMeta&) const = default;
};

/// One analysis run that produced values; all four fields required.
struct AnalysisRun {
    std::string stage;
    std::string analyzer;
    std::uint32_t version = 0;
    /// Milliseconds since the Unix epoch.
    std::uint64_t analyzed_at = 0;

    bool operator==(const AnalysisRun&) const = default;
};

// ------------------------------------------------------------- document

/// The song document: thirteen sections, written in declaration order.
/// `schema_version`, `identity`, `source`, `file` and `lifecycle` are
/// required; `descriptive`, `musical` and `gameplay` read empty when absent
/// and are always written (`{}` when every field is left out); `features`,
/// `vocals` and `lyrics` are written only when present, `analysis` and
/// `overrides` only when not empty.
struct SongDoc {
    /// The layout version: created as 1, kept as read (any u32 reads).
    std::uint32_t schema_version = 1;
    Identity identity;
    Descriptive descriptive;
    SourceInfo source;
    FileInfo file;
    Musical musical;
    std::optional<Features> features;
    std::optional<VocalMeta> vocals;
    std::optional<LyricsMeta> lyrics;
    GameplayMeta gameplay;
    std::vector<AnalysisRun> analysis;
    Lifecycle lifecycle;
    /// Paths ("section.field") of the values a person set by hand; written
    /// as an array in ascending byte order.
    std::set<std::string> overrides;

    bool operator==(const SongDoc&) const = default;
};

/// The texts of the enumerations in files, in enumeration order.
inline constexpr std::array<std::string_view, 3> source_kind_names{"local_file", "youtube",
                                                                   "other"};
inline constexpr std::array<std::string_view, 2> mode_names{"major", "minor"};
inline constexpr std::array<std::string_view, 2> instrument_names{"guitar", "vocals"};

/// Parses the text of a `song.json`: one document, then nothing but
/// whitespace. Errors: the first problem met (see the top of this file); a
/// text that begins with a byte-order mark is not JSON.
[[nodiscard]] std::expected<SongDoc, core::json::ReadError> parse_document(std::string_view text);

/// The stored form of `doc`: pretty JSON with one final line feed.
[[nodiscard]] std::string document_text(const SongDoc& doc);

// The JSON form of each record, found by argument-dependent lookup.
void write_json(core::json::Writer& w, SourceKind kind);
bool read_json(core::json::Reader& r, SourceKind& kind);
void write_json(core::json::Writer& w, Mode mode);
bool read_json(core::json::Reader& r, Mode& mode);
void write_json(core::json::Writer& w, Instrument instrument);
bool read_json(core::json::Reader& r, Instrument& instrument);
void write_json(core::json::Writer& w, const ExternalIds& ids);
bool read_json(core::json::Reader& r, ExternalIds& ids);
void write_json(core::json::Writer& w, const Identity& identity);
bool read_json(core::json::Reader& r, Identity& identity);
void write_json(core::json::Writer& w, const Descriptive& descriptive);
bool read_json(core::json::Reader& r, Descriptive& descriptive);
void write_json(core::json::Writer& w, const SourceInfo& source);
bool read_json(core::json::Reader& r, SourceInfo& source);
void write_json(core::json::Writer& w, const FileInfo& file);
bool read_json(core::json::Reader& r, FileInfo& file);
void write_json(core::json::Writer& w, const Key& key);
bool read_json(core::json::Reader& r, Key& key);
void write_json(core::json::Writer& w, const Musical& musical);
bool read_json(core::json::Reader& r, Musical& musical);
void write_json(core::json::Writer& w, const Features& features);
bool read_json(core::json::Reader& r, Features& features);
void write_json(core::json::Writer& w, const VocalMeta& vocals);
bool read_json(core::json::Reader& r, VocalMeta& vocals);
void write_json(core::json::Writer& w, const LyricsMeta& lyrics);
bool read_json(core::json::Reader& r, LyricsMeta& lyrics);
void write_json(core::json::Writer& w, const ChartStats& stats);
bool read_json(core::json::Reader& r, ChartStats& stats);
void write_json(core::json::Writer& w, const InstrumentCharts& charts);
bool read_json(core::json::Reader& r, InstrumentCharts& charts);
void write_json(core::json::Writer& w, const GameplayMeta& gameplay);
bool read_json(core::json::Reader& r, GameplayMeta& gameplay);
void write_json(core::json::Writer& w, const AnalysisRun& run);
bool read_json(core::json::Reader& r, AnalysisRun& run);
void write_json(core::json::Writer& w, const SongDoc& doc);
bool read_json(core::json::Reader& r, SongDoc& doc);

} // namespace tavelark::library

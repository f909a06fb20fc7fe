#pragma once

// The word-level lyric timing of one song and its file form, the
// word-timing file "<audio stem>.words.json" beside the audio.
//
// Fields are declared in the order of the file's keys. Times are seconds on
// the decoded song's own timeline (sample 0 is 0 s).

#include "core/json.hpp"
#include "lyrics/gate.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavelark::lyrics {

/// The largest word-timing file read, in bytes (32 MiB): a few hundred
/// bytes a word. One past this was not written by an alignment.
inline constexpr std::uint64_t timing_size_limit = 32ULL * 1024 * 1024;

/// Where the lyrics and the listened audio came from, and what aligned them.
struct Source {
    /// "file:" and the lyrics file's name.
    std::string text{};
    /// "none" for the song itself, else what separated the vocals.
    std::string separator{};
    /// "{model}@sha256:{digest} {engine}".
    std::string aligner{};

    friend bool operator==(const Source&, const Source&) = default;
};

/// One word of an aligned line.
struct AlignedWord {
    /// The word as written in the lyrics.
    std::string text{};
    /// Seconds.
    double start_s = 0.0;
    double end_s = 0.0;
    /// Confidence of the placement, 0 to 1; 0 for an estimated word.
    float conf = 0.0F;
    /// Placed without acoustic evidence of its own.
    bool estimated = false;
    /// One [start, end] span in seconds per letter token, in letter order;
    /// empty for an estimated word.
    std::vector<std::pair<double, double>> chars{};

    friend bool operator==(const AlignedWord&, const AlignedWord&) = default;
};

/// One aligned lyrics line.
struct AlignedLine {
    /// Seconds: its first word's start and its last word's end.
    double start_s = 0.0;
    double end_s = 0.0;
    /// The transcript line's text.
    std::string text{};
    /// The line's words in order (may be empty).
    std::vector<AlignedWord> words{};

    friend bool operator==(const AlignedLine&, const AlignedLine&) = default;
};

/// The word-level lyric timing of one song.
struct Alignment {
    /// Format tag; the aligner writes `chart::words_schema`.
    std::string schema{};
    /// SHA-256 of the song file's bytes, 64 lower-case hex digits.
    std::string audio_sha256{};
    /// Version of the producing pipeline.
    std::uint32_t pipeline_version = 0;
    /// Language of the lyrics.
    std::string language{};
    /// Provenance of the lyrics, the listened audio and the alignment.
    Source source{};
    /// Whole milliseconds added to every time.
    std::int32_t offset_ms = 0;
    /// The confidence gate's report; absent when the gate did not run.
    std::optional<GateReport> gate{};
    /// The lyric lines in lyrics order.
    std::vector<AlignedLine> lines{};

    /// The word-timing file's text: pretty JSON, keys in declaration order,
    /// "gate" left out without a report, a word's "estimated" only when true
    /// and "chars" only when it has spans, the report's "lines_unsung" only
    /// above 0 and "letters_per_s" only when present, 32-bit fields in their
    /// shortest 32-bit form, a non-finite number as null, no final newline.
    /// Cannot fail.
    [[nodiscard]] std::string to_json() const;

    /// Reads a whole word-timing file text: keys in any order, unknown keys
    /// ignored, the records (not the report) also in their array form, the
    /// verdict by name or by index 0 to 5. Neither the format tag nor the
    /// digest is checked.
    /// Errors: the first problem, "... at line L column C": "duplicate field
    /// `{}`", "missing field `{}`", "invalid length {}, expected struct {}
    /// with {} elements", "unknown variant `{}`, expected one of ...", type
    /// errors naming "struct {record}", "an array of length 2" (a letter
    /// span) or "variant identifier", values out of their width, "trailing
    /// characters".
    [[nodiscard]] static std::expected<Alignment, core::json::ReadError>
    from_json(std::string_view text);

    friend bool operator==(const Alignment&, const Alignment&) = default;
};

} // namespace tavelark::lyrics

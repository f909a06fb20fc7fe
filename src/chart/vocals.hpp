#pragma once

// The vocal chart side file "{stem}.vocals.json" beside a song's audio: the
// song's vocal parts with the facts that tie them to the audio they were
// made from.

#include "chart/io.hpp"
#include "chart/lyrics.hpp"
#include "chart/schema.hpp"
#include "chart/side_file.hpp"
#include "chart/validate.hpp"
#include "core/json.hpp"
#include "core/version.hpp"
#include "core/vocal.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::chart {

/// The vocal chart's format tag.
inline constexpr std::string_view vocals_schema = "tavelark.vocals/1";
/// Version of the pipeline that makes vocal charts.
inline constexpr std::uint32_t vocals_pipeline_version = 1;
/// Most parts a vocal chart may hold.
inline constexpr std::size_t max_vocal_parts = 12;
/// No part may run past this time, seconds.
inline constexpr double vocal_part_limit_s = 7200.0;
/// The name of the singing analysis that makes vocal charts.
inline constexpr std::string_view vocals_analyzer_program = "tavelark-singing";
/// The singing analysis that makes vocal charts, and its version.
inline constexpr std::string_view vocals_analyzer = core::named_version<vocals_analyzer_program>;
/// Where linked lyric timing came from.
inline constexpr std::string_view vocals_aligner = "words.json";

/// Which tools made a vocal chart.
struct VocalProvenance {
    /// The stem separator, as the stems manifest names it.
    std::string separator;
    std::string analyzer;
    /// "words.json" when lyric tokens were linked.
    std::optional<std::string> aligner;
};

/// The content of a vocal chart side file.
struct VocalChartFile {
    std::string schema{vocals_schema};
    std::uint32_t pipeline_version = vocals_pipeline_version;
    /// SHA-256 of the audio file, 64 lower-case hexadecimal digits.
    std::string audio_sha256;
    /// Never set here; kept when read.
    std::optional<AudioTrim> audio_trim;
    VocalProvenance provenance;
    /// SHA-256 of the word-timing file whose words became the tokens.
    std::optional<std::string> lyrics_sha256;
    std::vector<core::VocalPart> parts;

    /// A chart of the current format and version.
    [[nodiscard]] static VocalChartFile create(std::string audio_sha256, VocalProvenance provenance,
                                               std::vector<core::VocalPart> parts);

    /// Every finding (all errors): the tag, the digests, the analyzer, the
    /// parts list, repeated part ids and each part's own problems.
    [[nodiscard]] std::vector<Issue> validate() const;

    /// The file's pretty text (no final newline).
    [[nodiscard]] std::string to_json_pretty() const;

    /// Reads the file's text; members in any order, unknown ones skipped,
    /// repeated ones refused.
    [[nodiscard]] static std::expected<VocalChartFile, core::json::ReadError>
    from_json(std::string_view text);

    /// The number of notes over all parts and phrases.
    [[nodiscard]] std::size_t note_count() const;
};

/// Reads a vocal chart file (no validation): `Io` when it cannot be read or
/// is not UTF-8, `TooLarge` past 32 MiB, `Invalid` when it is not a vocal chart.
[[nodiscard]] std::expected<VocalChartFile, ChartIoError>
load_vocals(const std::filesystem::path& path);

/// Writes the file through `part_path(path)` and a rename; the temporary
/// file is removed when the rename fails. A number that is not finite
/// would be written as null and not read back: such a file is refused with
/// `Invalid` naming the first one ("parts[0].phrases[1].notes[2].target_midi
/// is inf, not a finite number") and nothing is written.
[[nodiscard]] std::expected<void, ChartIoError> save_vocals(const std::filesystem::path& path,
                                                            const VocalChartFile& file);

/// "{stem}.vocals.json" beside the audio file.
[[nodiscard]] std::filesystem::path vocals_path(const std::filesystem::path& audio);

/// The timed words of `lyrics` as tokens (confidence 1), sorted by start;
/// words that end at or before their start are left out.
[[nodiscard]] std::vector<core::VocalToken> tokens_from_lyrics(const Lyrics& lyrics);

} // namespace tavelark::chart

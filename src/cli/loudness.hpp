#pragma once

// The loudness command: finding a song's audio from a chart, a song folder
// or an audio path, measuring it, the Markdown table with the gain the game
// would apply, and the side files it leaves with --write.

#include "audio/loudness.hpp"
#include "core/version.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace tavelark::cli::loudness {

/// The game levels every song to this integrated loudness, LUFS.
inline constexpr double target_lufs = -16.0;
/// ... without letting its true peak rise above this, dBTP.
inline constexpr double ceiling_dbtp = -1.0;
/// The largest gain the game applies either way, dB.
inline constexpr double gain_limit_db = 24.0;
/// The target must exceed the ceiling's allowance by more than this for a
/// row to count as peak-limited, so equal allowances are not.
inline constexpr double peak_tolerance_db = 1e-9;
/// Characters of a song title shown in the table.
inline constexpr std::size_t title_width = 34;

/// The name this command signs its side files with.
inline constexpr std::string_view program = "tavelark";
/// The measured_by text of the side files this command writes.
inline constexpr std::string_view measured_by = core::named_version<program>;

/// One line of the loudness table.
struct Row {
    audio::Report report;
    /// The audio file's stem (invalid UTF-8 replaced), "" when it has none.
    std::string title;
};

/// The gain the game would apply to a song and whether the true-peak
/// ceiling rather than the loudness target decided it.
struct Gain {
    double db = 0.0;
    bool peak_limited = false;
};

/// The audio file of `target`: a song folder's active chart's audio (the
/// folder must hold "chart.json"), a chart file's audio (a name ending in
/// ".json" in any letter case, its folder being the chart's parent), or the
/// target itself, unchecked. The message otherwise: "cannot list `{}`: {}",
/// "no `chart.json` — legacy layout, skipped", "cannot read `{}`: {}", the
/// chart parser's text or the refused audio path's text. Prints nothing.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
audio_of(const std::filesystem::path& target);

/// Finds, measures and (with `write`) stores one song's loudness; the
/// message of the first failure otherwise ("cannot write `{}`: {}" when the
/// side file cannot be written).
[[nodiscard]] std::expected<Row, std::string> measure_one(const std::filesystem::path& target,
                                                         bool write);

/// The gain of a song: towards -16 LUFS, held below -1 dBTP and within
/// +-24 dB; 0 without an integrated loudness.
[[nodiscard]] Gain gain_of(const audio::Report& report);

/// The table line of a row, with its final newline.
[[nodiscard]] std::string format_row(const Row& row);

/// Prints `format_row` on `out`.
void print_row(const Row& row, std::ostream& out);

/// Measures one song: the table on `out`, the target line or the failure
/// on `err`. Status 0, or 1 for any failure.
[[nodiscard]] std::uint8_t run(const std::filesystem::path& target, bool write, std::ostream& out,
                               std::ostream& err);

/// Measures every song folder of `dir` in path order, going on after
/// failures, and prints the statistics lines on `err`. Status 2 when `dir`
/// cannot be listed, 1 when no song gave a row, else 0.
[[nodiscard]] std::uint8_t run_all(const std::filesystem::path& dir, bool write,
                                   std::ostream& out, std::ostream& err);

} // namespace tavelark::cli::loudness

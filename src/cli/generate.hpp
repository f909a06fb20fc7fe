#pragma once

// Charting a song file: analyse it, generate its chart, check and write the
// chart with its note-context side file, and report what was made. `demo`
// runs it for each built-in song.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace tavelark::cli {

/// Analyses `audio`, generates its chart (titled `title`, or the audio
/// file's stem) and writes it to `chart_path`, or "{stem}.chart.json"
/// beside the audio, with its note-context side file beside the chart.
/// Prints the context line and a summary on `out`, failures on `err`.
/// Returns the analysis step's status when the audio cannot be decoded, 1
/// when the generated chart fails its own validation (nothing is written),
/// 2 when the chart cannot be written, and 0 otherwise; a side file that
/// cannot be written is only reported.
[[nodiscard]] std::uint8_t generate(const std::filesystem::path &audio,
                                    const std::optional<std::string> &title,
                                    const std::string &artist,
                                    const std::optional<std::filesystem::path> &chart_path,
                                    std::ostream &out, std::ostream &err);

} // namespace tavelark::cli

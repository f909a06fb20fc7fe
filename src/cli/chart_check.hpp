#pragma once

// The body of `chart-check` once its difficulty is known: the song with a
// click on every note of one difficulty in a window, and how those notes sit
// on the chart's grid and on the song's attacks.

#include "core/difficulty.hpp"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>

namespace tavelark::cli::chart_check {

/// Checks `difficulty` of the chart at `chart` against `song` in the window
/// from `from` (else the chart's preview start when `secs` is given, else 0;
/// negative or NaN counts as 0) for `secs` seconds (else to the song's end),
/// writes the click track to `out` (default: the chart path with the
/// extension "chart-check.wav") and prints the report. Returns 0; 1 when the
/// click track cannot be written; 2 when the chart cannot be read or parsed,
/// lacks the difficulty, the song cannot be decoded or the window is empty.
[[nodiscard]] std::uint8_t run(const std::filesystem::path &song,
                               const std::filesystem::path &chart, core::Difficulty difficulty,
                               std::optional<double> from, std::optional<double> secs,
                               const std::optional<std::filesystem::path> &out,
                               std::ostream &out_stream, std::ostream &err_stream);

} // namespace tavelark::cli::chart_check

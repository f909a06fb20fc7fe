#pragma once

// How one difficulty of a chart fits the analysed song: how many of its
// notes sit on the chart's beat grid and on an audible attack.

#include "chart/grid.hpp"
#include "chart/schema.hpp"
#include "core/music.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace tavelark::chart::fit {

/// Snapping tolerance of the grid test, seconds.
inline constexpr double grid_tolerance_s = 0.055;
/// How near its snapped point a note must be to count as on the grid, seconds.
inline constexpr double on_grid_s = 0.001;
/// How near an onset must be for a note to have an attack, seconds (55 ms).
inline constexpr double attack_window_s = 0.055;
/// Offsets up to this size enter the median, seconds.
inline constexpr double median_window_s = 0.25;

/// The measured fit of the notes in a window; shares are fractions 0..1.
struct Fit {
    /// Share of the window's notes on the beat grid; absent without a grid.
    std::optional<double> on_grid;
    /// Median of the signed offsets (note time minus nearest onset) of at
    /// most 0.25 s, seconds; absent when there is none.
    std::optional<double> median_offset_s;
    /// Notes in the window.
    std::uint64_t notes = 0;
    /// Share of the window's notes with an onset within 0.055 s.
    double with_attack = 0.0;
    /// Notes per second of window.
    double notes_per_s = 0.0;
    /// Share of the window's notes that are sustained.
    double sustain_share = 0.0;
};

/// Measures the notes with `start_s` <= time < `end_s` against `grid`
/// (nullptr when the chart carries none) and the analysis's ascending
/// `onsets`.
[[nodiscard]] Fit measure(std::span<const ChartNote> notes, const BeatGrid* grid,
                          std::span<const core::Onset> onsets, double start_s, double end_s);

} // namespace tavelark::chart::fit

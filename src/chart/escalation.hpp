#pragma once

// Hot bars: the loud sections of a song, found from its energy envelope,
// where every difficulty keeps the note density of the next harder one.

#include "core/music.hpp"

#include <cstddef>
#include <vector>

namespace tavelark::chart {

struct SongTiming; // chart/generate.hpp

/// One flag per bar of four beats from the timing's first beat (bar b
/// covers first beat + b × bar length up to the next bar), true for a hot
/// bar; at most
/// `max_bars_in` the song's span from the first beat (taken as no earlier
/// than -60 s, the earliest beat a chart's grid may carry). Empty when the
/// song has no usable tempo or energy envelope; all false when no attempt
/// found between one bar and 55 % of the bars hot.
[[nodiscard]] std::vector<bool> hot_bar_flags(const core::SongAnalysis& analysis,
                                              const SongTiming& timing);

/// The bar holding `time`: bar 0 up to the end of the first bar, including
/// everything before the first beat.
[[nodiscard]] std::size_t bar_of(double time, double first_beat, double bar_length) noexcept;

/// Whether `time` lies in a hot bar of `flags`.
[[nodiscard]] bool in_hot_bar(const std::vector<bool>& flags, double time, double first_beat,
                              double bar_length) noexcept;

} // namespace tavelark::chart

#pragma once

// How a tracked meter enters a song analysis.

#include "core/music.hpp"
#include "meter/refine.hpp"
#include "meter/track.hpp"

#include <optional>
#include <span>

namespace tavelark::meter::merge {

/// The tempo of ascending `beats` in BPM: 60 over the mean of the intervals
/// within 0.5–1.5 times their upper median. None below 2 beats or without
/// a positive interval.
[[nodiscard]] std::optional<double> grid_bpm(std::span<const double> beats);

/// `Grid` (with at least 2 tracked beats): the tracked beats become the
/// grid, the tracked downbeats are snapped onto them, and the tracked tempo
/// replaces `bpm` (and clears `alt_bpm`) when there is one. `Downbeats`: the
/// tracked downbeats snapped onto the analysis beats. Nothing else changes.
void merge(core::SongAnalysis& analysis, const Meter& meter, Policy policy);

} // namespace tavelark::meter::merge

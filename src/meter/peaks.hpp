#pragma once

// Beat and downbeat times from the tracker's per-frame logits: local
// maxima above zero, neighbouring maxima merged, downbeats moved onto
// beats.

#include <cstdint>
#include <span>
#include <vector>

namespace tavelark::meter::peaks {

/// Mel frames per second of the tracker's input.
inline constexpr double frames_per_s = 50.0;
/// A peak is at least as high as every logit this many frames either side.
inline constexpr std::uint64_t peak_reach_frames = 3;

/// The frames whose logit is above 0 and at least every logit within
/// ±3 frames, ascending.
[[nodiscard]] std::vector<std::uint64_t> pick(std::span<const float> logits);

/// Merges runs of ascending frame `indices` closer than `width` to the
/// running mean of their group into that mean: 10, 11, 12 give 10.5, 12.
[[nodiscard]] std::vector<double> merge_adjacent(std::span<const std::uint64_t> indices,
                                                 double width = 1.0);

/// Moves each of `times` onto the nearest of the ascending `beats` (a time
/// exactly halfway goes to the earlier beat; before the first or after the
/// last, that beat), sorted with duplicates collapsed. Without beats the
/// times come back unchanged.
[[nodiscard]] std::vector<double> snap_to(std::span<const double> beats,
                                          std::span<const double> times);

/// Beat and downbeat times in seconds.
struct Decoded {
    std::vector<double> beats;
    /// Each one of `beats`, ascending, no duplicates.
    std::vector<double> downbeats;
};

/// The beats and downbeats the logits show, both lists cut to the shorter
/// one's length.
[[nodiscard]] Decoded decode(std::span<const float> beat_logits,
                             std::span<const float> downbeat_logits);

} // namespace tavelark::meter::peaks

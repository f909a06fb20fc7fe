#pragma once

#include "audio/analysis/settings.hpp"
#include "audio/decode.hpp"
#include "core/music.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tavelark::audio::analysis {

/// One beat's sound: 12 pitch classes (0 = A … 11 = G sharp) and 20
/// logarithmically spaced loudness bands from 60 to 8000 Hz, standardised
/// over the song; unit length, or all zero for a silent beat.
using BeatFeature = std::array<float, 32>;

/// Pairs of beat spans that sound alike, from the audio the beat times refer
/// to, its beats and (possibly empty) downbeats: `repeats_from_features` of
/// `beat_features` and `bar_indices`. Ordered by first, then second beat; no
/// beat belongs to two spans. Never fails.
[[nodiscard]] std::vector<core::Repeat> find_repeats(const AudioData& audio,
                                                     std::span<const double> beats,
                                                     std::span<const double> downbeats,
                                                     const StructureSettings& settings);

/// One feature per beat of mono `samples` at `sample_rate` Hz.
[[nodiscard]] std::vector<BeatFeature> beat_features(std::span<const float> samples,
                                                     std::uint32_t sample_rate,
                                                     std::span<const double> beats,
                                                     const StructureSettings& settings);

/// The beat index nearest to each downbeat (a tie goes to the earlier beat),
/// sorted, without duplicates; empty without beats or downbeats.
[[nodiscard]] std::vector<std::size_t> bar_indices(std::span<const double> beats,
                                                   std::span<const double> downbeats);

/// The repeated spans of a song's beat features: similar stretches at every
/// lag of at least `min_beats`, aligned to `bars` (to multiples of four beats
/// when `bars` is empty), picked greedily by similarity × length.
[[nodiscard]] std::vector<core::Repeat> repeats_from_features(std::span<const BeatFeature> features,
                                                              std::span<const std::size_t> bars,
                                                              const StructureSettings& settings);

/// Moving average: value i is the mean of the inputs from i − ⌊w / 2⌋ up to
/// i − ⌊w / 2⌋ + w (exclusive), clipped to the list, with w = max(width, 1).
[[nodiscard]] std::vector<float> smooth(std::span<const float> values, std::size_t width);

/// The maximal stretches of consecutive values ≥ `threshold` as (start,
/// length), in increasing order; NaN ends a stretch.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>>
runs_at_or_above(std::span<const float> values, float threshold);

} // namespace tavelark::audio::analysis

#pragma once

// Repeated sections by self-similarity of beat-synchronous features: chroma
// (Bartsch and Wakefield, "Audio thumbnailing of popular music using
// chroma-based representations", 2005) with log band energies, compared at
// every lag in beats and searched along each lag for stretches that stay
// similar, as in the time-lag analysis of Goto's chorus detection
// ("A chorus section detection method for musical audio signals", 2006).

#include "audio/analysis/settings.hpp"
#include "audio/decode.hpp"
#include "core/music.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

namespace tavelark::audio::analysis {

/// Per-beat features and the repeated-span search of `find_repeats`; the
/// beat tracker passes the same values. Times are at 22050 Hz.
struct StructureSettings {
    /// Frame length of the per-beat features: 186 ms, about 5 Hz per bin,
    /// enough to tell semitones apart from 110 Hz up. Values below 16 are
    /// used as 16.
    std::uint64_t fft_size = 4096;
    /// Frame step of the per-beat features: 46 ms, about ten frames per beat
    /// at 120 BPM. 0 is used as 1.
    std::uint64_t hop = 1024;
    /// Shortest lag and shortest repeated span, in beats: eight bars of four
    /// beats, the usual length of a verse or a chorus. Values below 2 are
    /// used as 2.
    std::uint64_t min_beats = 32;
    /// Width of the moving average over the similarity series: one bar of
    /// four, so one unlike beat does not break a span. 0 is used as 1.
    std::uint64_t smooth_beats = 4;
    /// How many beats the start of a span may move forward to reach a bar
    /// line: less than one bar of four.
    std::uint64_t max_shift_beats = 3;
    /// Similarity threshold of repeated spans, a mean cosine similarity of
    /// standardised features; 0.6 is this analyser's value.
    float min_similarity = 0.6F;

    /// Refuses what the search now repairs or cannot use: `fft_size` below 16
    /// or above `max_fft_size`, `hop` 0 or above `fft_size`, `min_beats`
    /// below 2, `smooth_beats` 0 and a non-finite `min_similarity`. The
    /// defaults pass.
    [[nodiscard]] std::expected<void, SettingsError> validate() const;

    bool operator==(const StructureSettings&) const = default;
};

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

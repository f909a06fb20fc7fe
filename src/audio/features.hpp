#pragma once

// Song features for the library: tonal balance, brightness, how busy and how
// pulsed a song is, and its pitch-class profile, from mono samples; and the
// musical key estimated from that profile by correlation with the
// Krumhansl–Kessler probe-tone profiles (Krumhansl, "Cognitive Foundations
// of Musical Pitch", 1990), the key-finding method of Krumhansl and
// Schmuckler.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavelark::audio::features {

/// Frame length of the measurement, samples.
inline constexpr std::size_t frame_samples = 4096;
/// Step between frames, samples.
inline constexpr std::size_t hop_samples = 2048;
/// The shortest input measured: two whole frames.
inline constexpr std::size_t min_samples = frame_samples + hop_samples;
/// Spectral band edges, Hz: below `bass_below_hz` is bass, from
/// `high_from_hz` up is high, the rest mid.
inline constexpr float bass_below_hz = 250.0F;
inline constexpr float high_from_hz = 4000.0F;
/// The chroma's note range, MIDI numbers: G3 to C7.
inline constexpr int lowest_note = 55;
inline constexpr int highest_note = 96;

/// What `measure` finds in a song, every value a 32-bit float.
struct Features {
    /// Pitch classes C, C♯, D … B: shares summing to 1, all 0 for silence.
    std::array<float, 12> chroma{};
    /// Mean frame level over the loudest frame's level, 0..1.
    float energy = 0.0F;
    /// Shares of the spectral magnitude below 250 Hz, from 250 Hz to below
    /// 4000 Hz and from 4000 Hz up; together 1, all 0 for silence.
    float bass_energy = 0.0F;
    float mid_energy = 0.0F;
    float high_energy = 0.0F;
    /// Magnitude-weighted mean frequency, Hz.
    float spectral_centroid_hz = 0.0F;
    /// Spectral-flux peaks per second.
    float onset_density = 0.0F;
    /// How strongly the flux repeats at a period of 0.3 s to 1 s, 0..1.
    float beat_strength = 0.0F;
};

/// The mode of an estimated key.
enum class Mode : std::uint8_t { Major, Minor };

/// An estimated key.
struct KeyEstimate {
    /// Pitch class of the tonic, 0 (C) to 11 (B).
    std::uint8_t tonic = 0;
    Mode mode = Mode::Major;
    /// Best correlation minus the second best, 0..1.
    float confidence = 0.0F;

    bool operator==(const KeyEstimate&) const = default;
};

/// The probe-tone profiles, indexed from the tonic upward.
inline constexpr std::array<double, 12> major_profile{6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                      2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
inline constexpr std::array<double, 12> minor_profile{6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                      2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

/// The spectrum bins of one note's quarter-tone band, both ends included.
struct NoteBand {
    std::size_t lo_bin = 0;
    std::size_t hi_bin = 0;
    std::uint8_t pitch_class = 0;

    bool operator==(const NoteBand&) const = default;
};

/// The bands of the notes G3 to C7 in a 4096-point spectrum at `rate` Hz,
/// in note order: the bins within a quarter tone of each note's frequency
/// (bin 0 never). A band that no bin falls into is left out, which happens
/// to the lowest notes at high rates.
[[nodiscard]] std::vector<NoteBand> note_bands(std::uint32_t rate);

/// Measures mono `samples` at `rate` Hz over frames of 4096 samples every
/// 2048, Hann-windowed. Nothing when the rate is 0 or there are fewer than
/// 6144 samples. Samples that are not finite show as values that are not
/// finite (or as a chroma of zeros), never as a failure.
[[nodiscard]] std::optional<Features> measure(std::span<const float> samples, std::uint32_t rate);

/// Peaks per second of the spectral flux `flux`, one value per frame,
/// `hop_s` seconds apart: frames above both their neighbours' rise and a
/// threshold halfway from the median to the 90th percentile (at least 5 %
/// of the largest flux). 0 for fewer than 3 frames or a hop that is not
/// positive.
[[nodiscard]] float onset_rate(std::span<const float> flux, double hop_s);

/// The largest normalised autocorrelation of the mean-removed flux over the
/// lags of 0.3 s to 1 s (at most half the frames), clamped to 0..1. 0 for
/// fewer than 8 frames, a hop that is not positive, a flat flux or an empty
/// lag range.
[[nodiscard]] float beat_strength(std::span<const float> flux, double hop_s);

/// The key whose rotated profile correlates best (Pearson) with `chroma`,
/// tonics 0 to 11 and at each the major before the minor; on equal scores
/// the earlier candidate stays. Nothing when the chroma's sum is not above
/// 0 (a sum that is not finite included) or the best score is not finite (a
/// chroma without variance).
[[nodiscard]] std::optional<KeyEstimate> estimate_key(std::span<const float, 12> chroma);

} // namespace tavelark::audio::features

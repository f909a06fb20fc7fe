#pragma once

// Onset detection by spectral flux after Dixon, "Onset detection revisited"
// (DAFx 2006): the half-wave rectified rise of the log-compressed magnitude
// spectrum, summed over the bins, with peaks picked above an adaptive
// threshold over the local median (Bello et al., "A tutorial on onset
// detection in music signals", 2005). A second flux over a low band follows
// the kick drum for the beat tracker.

#include "audio/analysis/settings.hpp"
#include "audio/decode.hpp"
#include "core/music.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace tavelark::audio::analysis {

/// Spectral flux and onset picking of `analyze_onsets`. The analyser runs it
/// at rates below 32000 Hz, mostly 22050 Hz; the times below are at that rate.
struct OnsetSettings {
    /// Frame length in samples: 46 ms, the frame length of Dixon 2006.
    std::uint64_t fft_size = 1024;
    /// Frame step in samples: 11.6 ms, close to the 10 ms step of Dixon 2006.
    std::uint64_t hop = 256;
    /// The peak-picking median window reaches this many frames to each side
    /// (±93 ms): wide enough that one hit's flux peak, a few frames long,
    /// does not raise its own median.
    std::uint64_t median_radius = 8;
    /// Minimum time between two onsets, seconds: the ±50 ms tolerance window
    /// of the MIREX onset evaluation.
    double min_gap_s = 0.05;
    /// Onset threshold = `threshold_offset` + `threshold_scale` × local
    /// median, the δ + λ × median threshold of Bello et al. 2005; 1.3 and
    /// 0.02 are this analyser's values.
    float threshold_scale = 1.3F;
    float threshold_offset = 0.02F;
    /// Edges of the low-band flux, Hz: the fundamental of a kick drum (the
    /// demo songs' kick sweeps from 130 Hz down to 40 Hz).
    float band_low_hz = 30.0F;
    float band_high_hz = 130.0F;

    /// Refuses what `analyze_onsets` cannot use: `fft_size` below 2 or above
    /// `max_fft_size`, `hop` 0 or above `fft_size`, a negative or non-finite
    /// `min_gap_s`, non-finite thresholds, and band edges that are negative,
    /// non-finite or not increasing. The defaults pass.
    [[nodiscard]] std::expected<void, SettingsError> validate() const;

    bool operator==(const OnsetSettings&) const = default;
};

/// Frame curves of the spectral flux analysis and the onsets picked from it.
/// Frame i has the time `offset_s` + i × `frame_s`.
struct FluxAnalysis {
    /// Full-band spectral flux divided by its own maximum (0..1).
    std::vector<float> flux;
    /// Flux of the low band only, divided by its own maximum (0..1).
    std::vector<float> low_flux;
    /// Spectral centroid as a fraction of the bin count (0..1).
    std::vector<float> brightness;
    /// Onsets in increasing time.
    std::vector<core::Onset> onsets;
    /// Seconds between frames: hop / sample rate.
    double frame_s = 0.0;
    /// Time of frame 0: (fft_size − hop) / sample rate, 0 when fft_size < hop.
    double offset_s = 0.0;
};

/// Log-compressed spectral flux (full band and low band), brightness and
/// onsets of mono `samples` at `sample_rate` Hz. Never fails; fewer than
/// fft_size + hop samples give empty curves.
[[nodiscard]] FluxAnalysis analyze_onsets(std::span<const float> samples, std::uint32_t sample_rate,
                                          const OnsetSettings& settings);

/// The same over the samples and rate of decoded audio.
[[nodiscard]] FluxAnalysis analyze_onsets(const AudioData& audio, const OnsetSettings& settings);

/// Picks onsets from a normalised flux curve: local peaks (frames 1 to
/// count − 2) above `threshold_offset` + `threshold_scale` × the median of the
/// frames within `median_radius`, at least `min_gap_s` after the previous
/// onset. Frame i has the time `offset_s` + i × `frame_s`.
[[nodiscard]] std::vector<core::Onset> pick_onsets(std::span<const float> flux,
                                                   std::span<const float> brightness,
                                                   double offset_s, double frame_s,
                                                   const OnsetSettings& settings);

} // namespace tavelark::audio::analysis

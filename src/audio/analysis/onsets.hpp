#pragma once

#include "audio/analysis/settings.hpp"
#include "audio/decode.hpp"
#include "core/music.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace tavelark::audio::analysis {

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

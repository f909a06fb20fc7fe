#pragma once

#include "audio/analysis/analyzer.hpp"

#include <optional>
#include <span>

namespace tavelark::audio::analysis {

/// The dominant beat period of a novelty curve.
struct TempoEstimate {
    /// Beats per minute, from the refined autocorrelation lag.
    double bpm = 0.0;
    /// Normalised autocorrelation at the chosen lag, 0..1.
    double confidence = 0.0;
    /// The half or double tempo when it is almost as periodic.
    std::optional<double> alt_bpm;
};

/// Tempo of `novelty` (frames `frame_s` seconds apart) by autocorrelation
/// weighted with a log-normal tempo prior, over the lags of the analyser's
/// tempo range. No estimate for a curve too short or without variation, which
/// is a normal result.
[[nodiscard]] std::optional<TempoEstimate>
estimate_tempo(std::span<const float> novelty, double frame_s, const SpectralAnalyzer& settings);

} // namespace tavelark::audio::analysis

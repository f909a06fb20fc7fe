#pragma once

// Tempo estimation by autocorrelation of the onset-strength curve, weighted
// with a log-Gaussian preference around 120 BPM as in the tempo stage of
// Ellis, "Beat tracking by dynamic programming" (JNMR 2007), with parabolic
// refinement of the chosen lag and the neighbouring metrical level as an
// alternative.

#include "audio/analysis/settings.hpp"

#include <expected>
#include <optional>
#include <span>

namespace tavelark::audio::analysis {

class SpectralAnalyzer;

/// Tempo search range and the log-normal tempo prior of `estimate_tempo`.
struct TempoSettings {
    /// Slowest tempo searched; sets the longest autocorrelation lag. The
    /// range spans more than an octave (200 / 60 > 2), so every tempo has a
    /// reading at some octave inside it; the alternative names the other.
    double min_bpm = 60.0;
    /// Fastest tempo searched; sets the shortest autocorrelation lag.
    double max_bpm = 200.0;
    /// Centre of the tempo prior: 120 BPM, the centre Ellis 2007 uses.
    double prior_bpm = 120.0;
    /// Width of the prior: standard deviation of log2(bpm / prior_bpm). 0.9
    /// octave is this analyser's value.
    double prior_octaves = 0.9;

    /// Refuses tempos and prior values that are not positive finite numbers
    /// and a `min_bpm` above `max_bpm`. The defaults pass.
    [[nodiscard]] std::expected<void, SettingsError> validate() const;

    bool operator==(const TempoSettings&) const = default;
};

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

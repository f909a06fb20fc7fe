#pragma once

#include "audio/analysis/settings.hpp"

namespace tavelark::audio::analysis {

/// The spectral analyser: onsets, tempo, beat grid, melody, repeated spans
/// and energy of a song. The value is nothing but its settings; every caller
/// builds it with the defaults below and changes nothing.
struct SpectralAnalyzer {
    TempoSettings tempo;
    OnsetSettings onset;
    StructureSettings structure;
    MelodySettings melody;
    BeatSettings beats;
    /// Weight w of the low-band flux in the tracker's novelty curve,
    /// (1 − w) × full-band flux + w × low-band flux, clamped to 0..1.
    float band_weight = 1.0F;
    /// true: beats come from the dynamic-programming tracker (the fitted
    /// grid only when it finds fewer than two); false: always the fitted grid.
    bool track_beats = true;

    bool operator==(const SpectralAnalyzer&) const = default;
};

} // namespace tavelark::audio::analysis

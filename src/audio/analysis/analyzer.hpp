#pragma once

// The spectral analyser: the analysis steps chained in a fixed order on one
// copy of the audio. Its settings are the steps' settings side by side.

#include "audio/analysis/beats.hpp"
#include "audio/analysis/energy.hpp"
#include "audio/analysis/melody.hpp"
#include "audio/analysis/onsets.hpp"
#include "audio/analysis/repeats.hpp"
#include "audio/analysis/settings.hpp"
#include "audio/analysis/tempo.hpp"
#include "audio/decode.hpp"
#include "core/music.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace tavelark::audio::analysis {

/// The analysis operation: decoded mono audio in, a complete `SongAnalysis`
/// out. Never fails and never modifies the audio.
class Analyzer {
public:
    virtual ~Analyzer() = default;

    /// Analyses `audio`; times in the result are seconds from its first sample.
    [[nodiscard]] virtual core::SongAnalysis analyze(const AudioData& audio) const = 0;

protected:
    Analyzer() = default;
    Analyzer(const Analyzer&) = default;
    Analyzer& operator=(const Analyzer&) = default;
};

/// The spectral analyser: onsets, tempo, beat grid, melody, repeated spans
/// and energy of a song. The value is nothing but its settings; every caller
/// builds it with the defaults below and changes nothing.
class SpectralAnalyzer final : public Analyzer {
public:
    TempoSettings tempo;
    OnsetSettings onset;
    StructureSettings structure;
    MelodySettings melody;
    BeatSettings beats;
    /// Weight w of the low-band flux in the tracker's novelty curve,
    /// (1 − w) × full-band flux + w × low-band flux, clamped to 0..1. 1 feeds
    /// the tracker the low band alone, where the kick drum marks the beats;
    /// the full band also carries the off-beat hi-hats.
    float band_weight = 1.0F;
    /// true: beats come from the dynamic-programming tracker (the fitted
    /// grid only when it finds fewer than two); false: always the fitted grid.
    bool track_beats = true;

    /// Runs every stage on one copy of the audio, halved first when its rate
    /// is 32000 Hz or more: onsets, tempo (120 BPM with confidence 0 when
    /// there is none), beats, melody, repeats without downbeats and the
    /// energy envelope (0.1 s windows every 0.05 s). Downbeats are always
    /// left empty.
    [[nodiscard]] core::SongAnalysis analyze(const AudioData& audio) const override;

    /// The first refusal in the order of the fields above: a step's own, then
    /// a `band_weight` outside 0..1 (which the analyser would clamp). The
    /// defaults pass.
    [[nodiscard]] std::expected<void, SettingsError> validate() const;
};

/// The novelty curve the beat tracker follows: (1 − w) × flux + w × low-band
/// flux per frame with w = `band_weight` clamped to 0..1; the full-band flux
/// alone when the two curves differ in length.
[[nodiscard]] std::vector<float> beat_novelty(std::span<const float> flux,
                                              std::span<const float> low_flux, float band_weight);

} // namespace tavelark::audio::analysis

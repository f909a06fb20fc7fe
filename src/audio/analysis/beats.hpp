#pragma once

// Beat tracking by dynamic programming after Ellis, "Beat tracking by dynamic
// programming" (JNMR 2007): each frame's best score is its novelty plus the
// best earlier score within half to twice the beat period, less a penalty
// on the squared log ratio of the gap to the period. Without tracked beats
// the analyser lays a fixed-tempo grid whose phase best matches the onsets.

#include "audio/analysis/settings.hpp"
#include "core/music.hpp"

#include <expected>
#include <span>
#include <vector>

namespace tavelark::audio::analysis {

/// The dynamic-programming beat tracker of `track`.
struct BeatSettings {
    /// Weight of the squared log tempo deviation in the transition cost: the
    /// tightness α of Ellis 2007, at 100 as in librosa's implementation.
    double tightness = 100.0;

    /// Refuses a `tightness` that is negative or not finite. The defaults pass.
    [[nodiscard]] std::expected<void, SettingsError> validate() const;

    bool operator==(const BeatSettings&) const = default;
};

/// A strictly periodic beat grid laid over the onsets.
struct GridFit {
    /// Time of the first grid beat in seconds, 0 ≤ phase < period.
    double phase = 0.0;
    /// Beat times in seconds, increasing.
    std::vector<double> beats;
};

/// Places beats on `novelty` (frame i at `offset_s` + i × `frame_s`) by
/// dynamic programming, preferring beats one period of `bpm` apart. Returns
/// no beats or at least two, in increasing time.
[[nodiscard]] std::vector<double> track(std::span<const float> novelty, double frame_s,
                                        double offset_s, double bpm, const BeatSettings& settings);

/// Continues `beats` at their first spacing back to time 0 and at their last
/// spacing up to `duration_s`. Fewer than two beats are returned unchanged.
[[nodiscard]] std::vector<double> extend_to_span(std::vector<double> beats, double duration_s);

/// Lays a grid of period 60 / `bpm` over `onsets`, choosing the phase that
/// best matches their strengths, with beats below `duration_s`.
[[nodiscard]] GridFit fit_beat_grid(std::span<const core::Onset> onsets, double bpm,
                                    double duration_s);

} // namespace tavelark::audio::analysis

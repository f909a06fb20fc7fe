#pragma once

// The chord evidence of the classic `chords` ingredient: whether the song's
// transcription side file heard a chord struck at an instant of the chart, and
// what kind of chord.

#include "chart/poly.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavelark::chart {

/// What the transcription says was struck at one instant, when it is a chord.
struct Evidence {
    /// Distinct pitch classes among the notes kept: 2 or 3 (more count as 3).
    std::size_t pitch_classes = 0;
    /// Mean amplitude of the notes kept.
    float mean_amplitude = 0.0F;
    /// Semitones (1..11) from the lowest kept note's pitch class up to the
    /// next pitch class found.
    std::uint8_t interval = 0;
};

/// Whether the notes struck within 0.06 s of `t` form a chord: quiet notes
/// (amplitude below 0.35) and weaker overtones of a lower kept note are left
/// out, and at least two pitch classes must remain.
[[nodiscard]] std::optional<Evidence> evidence_at(const PolyFile& file, double t);

} // namespace tavelark::chart

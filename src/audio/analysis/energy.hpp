#pragma once

// The energy envelope: short-time RMS over overlapping windows, scaled so
// that the loudest window is 1.

#include "audio/analysis/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace tavelark::audio::analysis {

/// Window and step of the analyser's energy envelope, as divisors of the
/// sample rate so that the sizes are ⌊rate / n⌋ samples at every rate.
struct EnergySettings {
    /// Windows are ⌊rate / 10⌋ samples: 0.1 s, this analyser's value. 0 is
    /// used as 1.
    std::uint32_t windows_per_s = 10;
    /// Steps are ⌊rate / 20⌋ samples: 0.05 s, half a window, so that any
    /// stretch of 0.05 s lies wholly inside some window. 0 is used as 1.
    std::uint32_t hops_per_s = 20;

    /// Refuses divisors of 0 and a step longer than the window
    /// (`hops_per_s` below `windows_per_s`). The defaults pass.
    [[nodiscard]] std::expected<void, SettingsError> validate() const;

    bool operator==(const EnergySettings&) const = default;
};

/// RMS of windows of `window` samples every `hop` samples, divided by the
/// largest when that exceeds 1e-9, so the loudest window is 1. Empty for no
/// samples, a zero window or hop, or fewer samples than one window.
[[nodiscard]] std::vector<float> rms_envelope(std::span<const float> samples, std::size_t window,
                                              std::size_t hop);

} // namespace tavelark::audio::analysis

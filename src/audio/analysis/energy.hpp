#pragma once

// The energy envelope: short-time RMS over overlapping windows, scaled so
// that the loudest window is 1.

#include <cstddef>
#include <span>
#include <vector>

namespace tavelark::audio::analysis {

/// RMS of windows of `window` samples every `hop` samples, divided by the
/// largest when that exceeds 1e-9, so the loudest window is 1. Empty for no
/// samples, a zero window or hop, or fewer samples than one window.
[[nodiscard]] std::vector<float> rms_envelope(std::span<const float> samples, std::size_t window,
                                              std::size_t hop);

} // namespace tavelark::audio::analysis

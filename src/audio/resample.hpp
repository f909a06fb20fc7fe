#pragma once

// Sample-rate conversion: a windowed-sinc resampler to the fixed rates the
// models and the pitch track run at, and the half-band halving that brings 44.1
// and 48 kHz songs near the rate the analysis steps are tuned for.

#include <cstdint>
#include <span>
#include <vector>

namespace tavelark::audio {

/// Converts `samples` from `from_rate` to `to_rate` Hz with a windowed-sinc
/// filter: 65 taps around each output position, cut off at 0.45 of the lower
/// rate, a raised-cosine window over ±33 input samples, and the weights
/// normalised to unity gain at DC (also near the ends, where taps fall
/// outside the input). Output length: input length × to ÷ from, rounded
/// half away from zero. Empty input or a zero rate gives no samples; equal
/// rates copy.
[[nodiscard]] std::vector<float> resample(std::span<const float> samples, std::uint32_t from_rate,
                                          std::uint32_t to_rate);

/// Songs at this rate or above are analysed at half their rate: the analysis
/// steps' frame lengths are tuned for 22050 Hz, and halving brings the common
/// 44100 and 48000 Hz to 22050 and 24000 Hz.
inline constexpr std::uint32_t half_rate_from_hz = 32000;

/// Halves the sample rate: `samples` low-passed by a 31-tap half-band filter
/// (windowed sinc cut at a quarter of the rate, a raised-cosine window,
/// normalised to unity gain at DC; taps outside the input count as zero)
/// and every second one kept, from the first; single precision throughout.
/// Output length: input length ÷ 2, rounded down.
[[nodiscard]] std::vector<float> halve_rate(std::span<const float> samples);

} // namespace tavelark::audio

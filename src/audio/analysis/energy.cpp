/*
 * Sums each window's squares afresh and notes the largest RMS on the way, so scaling needs only a
 * second pass.
 */
#include "audio/analysis/energy.hpp"

#include <cmath>

namespace tavelark::audio::analysis {

std::vector<float> rms_envelope(std::span<const float> samples, std::size_t window,
                                std::size_t hop) {
    const std::size_t n = samples.size();
    if (n == 0 || window == 0 || hop == 0 || n < window) {
        return {};
    }
    // The guard above keeps this unsigned subtraction from wrapping; 11 samples, window 4, hop 3
    // give 7 / 3 + 1 = 3 windows, leaving the last sample out.
    const std::size_t count = (n - window) / hop + 1;
    std::vector<float> envelope(count);
    float largest = 0.0F;
    for (std::size_t i = 0; i < count; ++i) {
        float sum = 0.0F;
        for (std::size_t j = i * hop; j < i * hop + window; ++j) {
            sum += samples[j] * samples[j];
        }
        envelope[i] = std::sqrt(sum / static_cast<float>(window));
        // fmax ignores a NaN operand, so a NaN window leaves the others' scale intact.
        largest = std::fmax(largest, envelope[i]);
    }
    if (largest > 1e-9F) {
        for (float& v : envelope) {
            v /= largest;
        }
    }
    return envelope;
}

} // namespace tavelark::audio::analysis

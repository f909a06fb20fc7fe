#include "audio/mark.hpp"

#include "core/numeric.hpp"

#include <cmath>
#include <numbers>

namespace tavelark::audio {

std::vector<float> clicks_over(std::span<const float> samples, std::uint32_t sample_rate,
                               std::span<const double> times) {
    std::vector<float> y(samples.begin(), samples.end());
    if (sample_rate == 0) {
        return y;
    }
    const double rate = sample_rate;
    const auto length = static_cast<std::size_t>(std::floor(rate * 0.012));
    for (double t : times) {
        if (!std::isfinite(t) || t < 0.0) {
            continue;
        }
        const auto start = core::saturating_cast<std::uint64_t>(std::floor(t * rate));
        if (start >= y.size()) {
            continue;
        }
        const std::size_t count = std::min<std::size_t>(length, y.size() - start);
        for (std::size_t i = 0; i < count; ++i) {
            const double fade = 1.0 - static_cast<double>(i) / static_cast<double>(length);
            const auto click = static_cast<float>(
                std::sin(static_cast<double>(i) / rate * 2.0 * std::numbers::pi * 1600.0) * fade *
                fade);
            float& s = y[start + i];
            s = 0.7f * click + 0.35f * s;
        }
    }
    return y;
}

} // namespace tavelark::audio

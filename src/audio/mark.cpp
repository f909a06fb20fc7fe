/*
 * Mixes short decaying clicks into a copy of mono audio and settles which stretch of a song to
 * play. check_window fixes the bounds in seconds; clicks_in_window cuts the samples to such
 * bounds, shifts the times so that the window's start becomes 0, and hands both to clicks_over for
 * the mixing. No state is kept between calls, and the caller's samples stay unchanged.
 */
#include "audio/mark.hpp"

#include "core/numeric.hpp"

#include <algorithm>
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
    // At 44100 Hz this is 529 samples (529.2 cut down). Rates of 83 Hz and below give 0, and then
    // the inner loop, which divides by it, does not run.
    const auto length = static_cast<std::size_t>(std::floor(rate * 0.012));
    for (double t : times) {
        if (!std::isfinite(t) || t < 0.0) {
            continue;
        }
        const auto start = core::saturating_cast<std::uint64_t>(std::floor(t * rate));
        if (start >= y.size()) {
            continue;
        }
        // A click near the end is cut short, but its fade still divides by the full length, so its
        // shape stays the same.
        const std::size_t count = std::min<std::size_t>(length, y.size() - start);
        for (std::size_t i = 0; i < count; ++i) {
            const double fade = 1.0 - static_cast<double>(i) / static_cast<double>(length);
            const auto click = static_cast<float>(
                std::sin(static_cast<double>(i) / rate * 2.0 * std::numbers::pi * 1600.0) * fade *
                fade);
            float& s = y[start + i];
            // The sample may already hold an earlier click, which is then scaled by 0.35 along
            // with the music.
            s = 0.7f * click + 0.35f * s;
        }
    }
    return y;
}

Window check_window(std::optional<double> from_s, std::optional<double> length_s,
                    std::optional<double> preview_start_s, double duration_s) {
    double start = 0.0;
    if (from_s) {
        start = *from_s;
    } else if (length_s && preview_start_s) {
        start = *preview_start_s;
    }
    // Negative, not a number or minus zero: the window opens at the song's
    // start, shown as 0.0 and never as -0.0.
    if (!(start > 0.0)) {
        start = 0.0;
    }
    // fmin takes the duration when the sum is not a number.
    const double end = length_s ? std::fmin(start + *length_s, duration_s) : duration_s;
    return {.start_s = start, .end_s = end};
}

std::vector<float> clicks_in_window(std::span<const float> samples, std::uint32_t sample_rate,
                                    Window window, std::span<const double> times) {
    const auto sample_at = [rate = static_cast<double>(sample_rate)](double seconds) {
        return core::saturating_cast<std::size_t>(seconds * rate);
    };
    const std::size_t last = std::min(samples.size(), sample_at(window.end_s));
    // Capping by last keeps the subtraction below from wrapping when the window ends before it
    // starts.
    const std::size_t first = std::min(last, sample_at(window.start_s));
    std::vector<double> clicks;
    for (const double t : times) {
        if (window.start_s <= t && t < window.end_s) {
            // In a window from 30 to 45 s, a time of 31.5 becomes 1.5, matching the cut samples.
            clicks.push_back(t - window.start_s);
        }
    }
    return clicks_over(samples.subspan(first, last - first), sample_rate, clicks);
}

} // namespace tavelark::audio

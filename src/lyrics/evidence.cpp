/*
 * Reduces a frame-by-class table of log probabilities to two song-wide figures in one pass. For
 * each frame `measure` tests the blank's probability, asks `best_class` for the winner and
 * compares it with the previous frame's winner, so the rows must be in time order.
 */
#include "lyrics/evidence.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

namespace tavelark::lyrics {

namespace {

// A key whose integer order is the total order of floats: -NaN, -inf, ...,
// -0, +0, ..., +inf, +NaN.
std::int32_t total_order_key(float value) {
    const auto bits = std::bit_cast<std::int32_t>(value);
    // For a negative value the mask is 0x7FFFFFFF, which flips all but the sign bit and so
    // reverses the order among negatives; for others it is 0.
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::size_t best_class(std::span<const float> row) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < row.size(); ++c) {
        if (total_order_key(row[c]) >= total_order_key(row[best])) {
            best = c;
        }
    }
    return best;
}

} // namespace

Evidence measure(const Emissions& emissions, std::size_t blank, double frame_period_s) {
    const std::size_t frames = emissions.frames;
    const std::size_t classes = emissions.classes;
    if (frames == 0 || classes == 0 || blank >= classes ||
        emissions.log_probs.size() < frames * classes) {
        return {};
    }
    const std::span<const float> values(emissions.log_probs);
    std::size_t voiced = 0;
    std::size_t onsets = 0;
    std::size_t previous = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::span<const float> row = values.subspan(f * classes, classes);
        if (std::exp(row[blank]) < 0.5F) {
            ++voiced;
        }
        const std::size_t best = best_class(row);
        // `previous` starts at 0, a real class index, so the first frame needs its own test. With
        // blank 0, winners 0 3 3 0 3 give two onsets.
        if (best != blank && (f == 0 || best != previous)) {
            ++onsets;
        }
        previous = best;
    }
    const double seconds = frame_period_s * static_cast<double>(frames);
    return Evidence{
        .voiced = static_cast<float>(static_cast<double>(voiced) / static_cast<double>(frames)),
        .letters_per_s =
            seconds > 0.0 ? static_cast<float>(static_cast<double>(onsets) / seconds) : 0.0F,
    };
}

} // namespace tavelark::lyrics

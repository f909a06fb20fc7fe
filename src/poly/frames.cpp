/*
 * Cuts a song into fixed-length windows one hop apart and joins the per-window outputs back into
 * one sequence of frames. The window count bounds the indices to cut, and the outputs must be
 * passed to the join in that same order. Nothing is kept between calls, so the caller passes the
 * same sample count at both ends.
 */
#include "poly/frames.hpp"

#include <algorithm>

namespace tavelark::poly::frames {

std::size_t windows(std::size_t samples) {
    const std::size_t padded = samples + lead_in_samples;
    // Rounds up, so a last partial hop gets its own window: with a hop of 100, 200 padded samples
    // give 2 windows and 201 give 3.
    return std::max<std::size_t>(1, (padded + hop_samples - 1) / hop_samples);
}

std::vector<float> window(std::span<const float> samples, std::size_t index) {
    std::vector<float> out(window_samples, 0.0F);
    // Positions in the padded audio: [start, start + window) with the song
    // itself at [lead_in, lead_in + n).
    const std::size_t start = index * hop_samples;
    // Clamping to the song leaves the lead-in and everything past the end at zero. With a lead-in
    // of 10, a window of 50 and 30 samples, window 0 fills positions 10 to 39. An index past the
    // song skips the loop and gives silence.
    const std::size_t song_begin = std::max(start, lead_in_samples);
    const std::size_t song_end = std::min(start + window_samples, lead_in_samples + samples.size());
    for (std::size_t at = song_begin; at < song_end; ++at) {
        out[at - start] = samples[at - lead_in_samples];
    }
    return out;
}

std::size_t frame_count(std::size_t samples) {
    // Multiplying first keeps the part of a second that dividing first would drop; the result is
    // rounded down.
    return samples * frames_per_s / rate_hz;
}

std::optional<std::vector<float>> stitch(std::span<const std::vector<float>> outputs,
                                         std::size_t rows, std::size_t samples) {
    std::vector<float> joined;
    joined.reserve(outputs.size() * kept_frames * rows);
    for (const std::vector<float>& output : outputs) {
        // The exact size keeps the copied range below inside `output`; one output of another size
        // rejects the whole join.
        if (output.size() != window_frames * rows) {
            return std::nullopt;
        }
        const auto first = output.begin() + static_cast<std::ptrdiff_t>(edge_frames * rows);
        joined.insert(joined.end(), first, first + static_cast<std::ptrdiff_t>(kept_frames * rows));
    }
    const std::size_t frames = frame_count(samples);
    // Cuts the frames that come from padding after the song. A shorter result is left as it is,
    // and the test for zero `rows` guards the division.
    if (rows != 0 && joined.size() / rows > frames) {
        joined.resize(frames * rows);
    }
    return joined;
}

} // namespace tavelark::poly::frames

/*
 * Turns per-frame logits into beat and downbeat times: local maxima are picked, neighbouring ones
 * merged into a mean position, and the result divided by the frame rate. Decoding does this for
 * both lists and then moves the downbeats onto the beats, so the beats have to be ready first.
 * Positions are in frames up to the division and in seconds from there on.
 */
#include "meter/peaks.hpp"

#include <algorithm>

namespace tavelark::meter::peaks {

std::vector<std::uint64_t> pick(std::span<const float> logits) {
    std::vector<std::uint64_t> found;
    const std::size_t count = logits.size();
    for (std::size_t j = 0; j < count; ++j) {
        // The negated test also skips NaN, besides the minus infinity of a frame that no chunk
        // filled.
        if (!(logits[j] > 0.0F)) {
            continue;
        }
        const std::size_t from = j >= peak_reach_frames ? j - peak_reach_frames : 0;
        // `count - 1` cannot wrap, since the loop body runs only when there is at least one logit.
        const std::size_t to = std::min(count - 1, j + peak_reach_frames);
        bool highest = true;
        for (std::size_t k = from; k <= to && highest; ++k) {
            // Equal neighbours do not rule a frame out, so a flat top yields several frames, which
            // `merge_adjacent` then draws together.
            highest = !(logits[k] > logits[j]);
        }
        if (highest) {
            found.push_back(j);
        }
    }
    return found;
}

std::vector<double> merge_adjacent(std::span<const std::uint64_t> indices, double width) {
    std::vector<double> merged;
    if (indices.empty()) {
        return merged;
    }
    // The group grows while the next index lies within `width` of its
    // running mean, not of the previous index.
    auto mean = static_cast<double>(indices.front());
    double count = 1.0;
    for (const std::uint64_t index : indices.subspan(1)) {
        const auto q = static_cast<double>(index);
        if (q - mean <= width) {
            count += 1.0;
            mean += (q - mean) / count;
        } else {
            merged.push_back(mean);
            mean = q;
            count = 1.0;
        }
    }
    merged.push_back(mean);
    return merged;
}

std::vector<double> snap_to(std::span<const double> beats, std::span<const double> times) {
    std::vector<double> snapped(times.begin(), times.end());
    if (beats.empty()) {
        return snapped;
    }
    for (double& time : snapped) {
        // The search needs ascending `beats`. A time equal to a beat finds that beat as `later`,
        // at distance 0, and stays where it is.
        const auto later = std::ranges::lower_bound(beats, time);
        if (later == beats.begin()) {
            time = beats.front();
        } else if (later == beats.end()) {
            time = beats.back();
        } else {
            const double before = *(later - 1);
            time = time - before > *later - time ? *later : before;
        }
    }
    // `unique` collapses only neighbouring equals, so the sort has to come first.
    std::ranges::sort(snapped);
    const auto [first, last] = std::ranges::unique(snapped);
    snapped.erase(first, last);
    return snapped;
}

Decoded decode(std::span<const float> beat_logits, std::span<const float> downbeat_logits) {
    const std::size_t length = std::min(beat_logits.size(), downbeat_logits.size());
    const auto seconds = [](std::span<const float> logits) {
        const auto indices = pick(logits);
        std::vector<double> times = merge_adjacent(indices);
        for (double& time : times) {
            // Frame 75 becomes 1.5 s.
            time /= frames_per_s;
        }
        return times;
    };
    Decoded decoded;
    decoded.beats = seconds(beat_logits.first(length));
    decoded.downbeats = snap_to(decoded.beats, seconds(downbeat_logits.first(length)));
    return decoded;
}

} // namespace tavelark::meter::peaks

/*
 * Reduces tracked beat times to one tempo and writes a tracked meter into a song analysis. The
 * tempo is a mean over typical intervals, so the gap left by a missed beat does not pull it down.
 * Merging by grid uses that tempo; merging downbeats alone leaves beats and tempo as they were.
 */
#include "meter/merge.hpp"

#include "meter/peaks.hpp"

#include <algorithm>
#include <vector>

namespace tavelark::meter::merge {

std::optional<double> grid_bpm(std::span<const double> beats) {
    if (beats.size() < 2) {
        return std::nullopt;
    }
    std::vector<double> intervals;
    intervals.reserve(beats.size() - 1);
    for (std::size_t i = 1; i < beats.size(); ++i) {
        intervals.push_back(beats[i] - beats[i - 1]);
    }
    std::ranges::sort(intervals);
    // For intervals 0.5, 0.5, 0.5, 1.0 this is index 2, so 0.5; the 1.0 lies outside 0.25 to 0.75
    // and the tempo is 120.
    const double median = intervals[intervals.size() / 2];
    if (!(median > 0.0)) {
        return std::nullopt;
    }
    double sum = 0.0;
    std::size_t kept = 0;
    for (const double interval : intervals) {
        if (interval >= 0.5 * median && interval <= 1.5 * median) {
            sum += interval;
            ++kept;
        }
    }
    if (kept == 0) {
        return std::nullopt;
    }
    const double mean = sum / static_cast<double>(kept);
    if (!(mean > 0.0)) {
        return std::nullopt;
    }
    return 60.0 / mean;
}

void merge(core::SongAnalysis& analysis, const Meter& meter, Policy policy) {
    if (policy == Policy::Downbeats) {
        analysis.downbeats = peaks::snap_to(analysis.beats, meter.downbeats);
        return;
    }
    if (meter.beats.size() < 2) {
        return;
    }
    analysis.beats = meter.beats;
    analysis.downbeats = peaks::snap_to(meter.beats, meter.downbeats);
    if (const auto bpm = grid_bpm(meter.beats)) {
        analysis.bpm = *bpm;
        analysis.alt_bpm.reset();
    }
}

} // namespace tavelark::meter::merge

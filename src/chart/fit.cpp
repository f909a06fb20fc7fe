/*
 * Compares the notes of a half-open time window with two independent references: the beat grid,
 * through its snap, and the onsets, through the signed distance to the nearest one. That search is
 * binary, so the onsets must ascend in time. An empty window returns early with zero counts, and
 * with a grid share of 0 rather than none when a grid was given.
 */
#include "chart/fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <vector>

namespace tavelark::chart::fit {
namespace {

/// Note time minus the nearest onset (the earlier of two equally near);
/// nothing without onsets.
std::optional<double> offset_to_nearest(std::span<const core::Onset> onsets, double t) {
    if (onsets.empty()) {
        return std::nullopt;
    }
    const auto after = std::partition_point(onsets.begin(), onsets.end(),
                                            [t](const core::Onset& o) { return o.time_s < t; });
    if (after == onsets.begin()) {
        return t - after->time_s;
    }
    const double before_time = std::prev(after)->time_s;
    if (after == onsets.end()) {
        return t - before_time;
    }
    const double later = after->time_s - t;
    const double earlier = t - before_time;
    // With onsets at 1.00 s and 1.10 s, a note at 1.08 s gives -0.02: a negative offset means the
    // note comes before its attack.
    return later < earlier ? t - after->time_s : t - before_time;
}

} // namespace

Fit measure(std::span<const ChartNote> notes, const BeatGrid* grid,
            std::span<const core::Onset> onsets, double start_s, double end_s) {
    std::vector<const ChartNote*> selected;
    for (const ChartNote& note : notes) {
        if (start_s <= note.time && note.time < end_s) {
            selected.push_back(&note);
        }
    }
    Fit fit;
    if (grid != nullptr) {
        fit.on_grid = 0.0;
    }
    if (selected.empty()) {
        return fit;
    }
    const auto n = static_cast<double>(selected.size());
    fit.notes = selected.size();

    if (grid != nullptr) {
        const auto on = std::ranges::count_if(selected, [grid](const ChartNote* note) {
            // The snap only finds the candidate point; a note 20 ms away from it may snap but does
            // not count as on the grid.
            const auto point = grid->snap(note->time, grid_tolerance_s);
            return point && std::abs(*point - note->time) <= on_grid_s;
        });
        fit.on_grid = static_cast<double>(on) / n;
    }

    std::size_t attacks = 0;
    std::vector<double> near;
    for (const ChartNote* note : selected) {
        const auto offset = offset_to_nearest(onsets, note->time);
        if (!offset) {
            continue;
        }
        if (std::abs(*offset) <= attack_window_s) {
            ++attacks;
        }
        if (std::abs(*offset) <= median_window_s) {
            near.push_back(*offset);
        }
    }
    fit.with_attack = static_cast<double>(attacks) / n;
    if (!near.empty()) {
        std::ranges::sort(near);
        // For an even count this is the upper of the two middle values: of four offsets, the third
        // smallest.
        fit.median_offset_s = near[near.size() / 2];
    }

    fit.notes_per_s = n / std::max(end_s - start_s, std::numeric_limits<double>::min());
    const auto sustained =
        std::ranges::count_if(selected, [](const ChartNote* note) { return note->len > 0.0; });
    fit.sustain_share = static_cast<double>(sustained) / n;
    return fit;
}

} // namespace tavelark::chart::fit

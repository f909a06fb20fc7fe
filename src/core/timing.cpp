/*
 * Builds tempo maps along two paths: one refuses bad changes and stably sorts the rest, the other
 * only adds the running beat count. The first hands its sorted list to the second, whose order
 * test then passes.
 */
#include "core/timing.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavelark::core {

std::expected<TempoMap, TempoMapError> TempoMap::from_changes(std::vector<TempoChange> changes) {
    if (changes.empty()) {
        return std::unexpected(TempoMapError{TempoMapError::Kind::Empty, 0.0});
    }
    for (const TempoChange& change : changes) {
        // The bpm of a change is judged before its time.
        if (!std::isfinite(change.bpm) || !(change.bpm > 0.0)) {
            return std::unexpected(TempoMapError{TempoMapError::Kind::InvalidBpm, change.bpm});
        }
        if (!std::isfinite(change.time)) {
            return std::unexpected(
                TempoMapError{TempoMapError::Kind::InvalidChangeTime, change.time});
        }
    }
    // Stable, so changes at the same time keep their input order: the last one listed governs the
    // span that follows.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const TempoChange& a, const TempoChange& b) {
                         return total_order_less(a.time, b.time);
                     });
    return indexed(std::move(changes));
}

TempoMap TempoMap::indexed(std::vector<TempoChange> changes) {
    // Negated so that a NaN time, which compares false, also ends here; equal times pass.
    for (std::size_t i = 1; i < changes.size(); ++i) {
        if (!(changes[i - 1].time <= changes[i].time)) {
            return TempoMap(std::move(changes), {});
        }
    }
    std::vector<double> beats;
    beats.reserve(changes.size());
    if (!changes.empty()) {
        beats.push_back(0.0);
    }
    // Each span runs at the bpm of the change that opens it: 120 bpm from 0 s to 2 s adds 2 * 120
    // / 60 = 4 beats.
    for (std::size_t i = 1; i < changes.size(); ++i) {
        // Difference, product, quotient, sum: in this order, so that every
        // build gives the same bits.
        const double span = changes[i].time - changes[i - 1].time;
        const double product = span * changes[i - 1].bpm;
        beats.push_back(beats.back() + product / 60.0);
    }
    return TempoMap(std::move(changes), std::move(beats));
}

} // namespace tavelark::core

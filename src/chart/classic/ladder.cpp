/*
 * Sorts a difficulty's notes and folds them into chords; the list of times is read off the same
 * chords, so both results match entry for entry.
 */
#include "chart/classic/ladder.hpp"

#include "core/timing.hpp"

#include <algorithm>
#include <cmath>

namespace tavelark::chart {
namespace {

// How far from an event's first note a note may lie and still belong to
// that chord, in seconds.
constexpr double chord_spread_s = 0.005;

} // namespace

std::vector<Event> events_of(std::span<const ChartNote> notes) {
    std::vector<ChartNote> sorted(notes.begin(), notes.end());
    std::ranges::stable_sort(sorted, [](const ChartNote& a, const ChartNote& b) {
        if (core::total_order_less(a.time, b.time)) {
            return true;
        }
        if (core::total_order_less(b.time, a.time)) {
            return false;
        }
        return a.lane < b.lane;
    });

    std::vector<Event> events;
    for (const ChartNote& note : sorted) {
        // Measured from the first note, a chord cannot creep forward: notes at 0, 0.004 and 0.008
        // s give events at 0 and 0.008.
        if (!events.empty() && std::fabs(note.time - events.back().time) <= chord_spread_s) {
            Event& event = events.back();
            const bool lane_taken = std::ranges::any_of(
                event.notes, [&note](const ChartNote& other) { return other.lane == note.lane; });
            // The note already in the lane is the earlier one, so that one stays.
            if (!lane_taken) {
                event.notes.push_back(note);
            }
            continue;
        }
        events.push_back(Event{{note}, note.time});
    }
    for (Event& event : events) {
        // Notes join in time order, so a slightly later note may have the lower lane; this
        // restores lane order.
        std::ranges::stable_sort(event.notes, {}, &ChartNote::lane);
    }
    return events;
}

std::vector<double> event_times(std::span<const ChartNote> notes) {
    std::vector<double> times;
    for (const Event& event : events_of(notes)) {
        times.push_back(event.time);
    }
    return times;
}

} // namespace tavelark::chart

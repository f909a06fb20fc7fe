#pragma once

// A difficulty's notes grouped into chord events, the notes struck together
// within a few milliseconds: the instants at which the chord evidence is looked
// up.

#include "chart/schema.hpp"

#include <span>
#include <vector>

namespace tavelark::chart {

/// One chord event of a list of chart notes: the notes struck together.
struct Event {
    /// At most one note per lane, sorted by lane.
    std::vector<ChartNote> notes;
    /// Time of the event's first note, in seconds.
    double time = 0.0;
};

/// The chord events of `notes` in time order. The notes are taken in time
/// order (total order of floats), then by lane; a note within 0.005 s of the
/// current event's first note joins it unless its lane is taken there (then
/// it is dropped); any other note starts a new event.
[[nodiscard]] std::vector<Event> events_of(std::span<const ChartNote> notes);

/// The times of `events_of(notes)`, in order.
[[nodiscard]] std::vector<double> event_times(std::span<const ChartNote> notes);

} // namespace tavelark::chart

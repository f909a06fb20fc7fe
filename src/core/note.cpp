/*
 * Turns raw events and phrases into a `Track`, or into a `TrackError` that says what was refused
 * and why. `Track::create` checks events one by one before it sorts them, so the index in an error
 * still refers to the caller's order and the sort never meets a NaN. Only then does it compare
 * neighbours; phrases go through the same stages after the events. `TrackError::message` puts the
 * recorded index or value into words.
 */
#include "core/note.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavelark::core {

std::string TrackError::message() const {
    switch (kind) {
    case Kind::InvalidTime:
        return fmt::format("event {}: invalid time {}", index, display_f64(value));
    case Kind::InvalidSustain:
        return fmt::format("event {}: invalid sustain length {}", index, display_f64(value));
    case Kind::NoLanes:
        return fmt::format("event {}: no lanes", index);
    case Kind::SimultaneousEvents:
        return fmt::format("two events at the same instant ({}s); simultaneous notes must "
                           "form one chord event",
                           display_f64(value));
    case Kind::InvalidPhrase:
        return fmt::format("phrase {}: invalid bounds", index);
    case Kind::OverlappingPhrases:
        return fmt::format("phrases overlap at {}s", display_f64(value));
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return {};
}

std::expected<Track, TrackError> Track::create(Difficulty difficulty, TempoMap tempo,
                                               std::vector<NoteEvent> events,
                                               std::vector<Phrase> phrases) {
    using Kind = TrackError::Kind;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const NoteEvent& e = events[i];
        // NaN and infinities fail `isfinite`; -0.0 passes, as it does not compare below 0.0.
        if (!std::isfinite(e.time) || e.time < 0.0) {
            return std::unexpected(TrackError{Kind::InvalidTime, i, e.time});
        }
        if (!std::isfinite(e.sustain) || e.sustain < 0.0) {
            return std::unexpected(TrackError{Kind::InvalidSustain, i, e.sustain});
        }
        if (e.lanes == 0) {
            return std::unexpected(TrackError{Kind::NoLanes, i, 0.0});
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const NoteEvent& a, const NoteEvent& b) {
        return total_order_less(a.time, b.time);
    });
    // After the sort the closest events are adjacent, so one pass over neighbours is enough.
    // Events at 0 and 0.0000005 s are refused, events at 0 and 0.00001 s are kept.
    for (std::size_t i = 1; i < events.size(); ++i) {
        if (events[i].time - events[i - 1].time < 1e-6) {
            // The sort may have moved the events, so the time identifies the pair and the index
            // stays 0.
            return std::unexpected(TrackError{Kind::SimultaneousEvents, 0, events[i - 1].time});
        }
    }
    for (std::size_t j = 0; j < phrases.size(); ++j) {
        const Phrase& p = phrases[j];
        if (!std::isfinite(p.start) || !std::isfinite(p.end) || p.end < p.start || p.start < 0.0) {
            return std::unexpected(TrackError{Kind::InvalidPhrase, j, 0.0});
        }
    }
    std::stable_sort(phrases.begin(), phrases.end(), [](const Phrase& a, const Phrase& b) {
        return total_order_less(a.start, b.start);
    });
    // Neighbours suffice here too: no phrase ends before it starts, so one that starts after the
    // previous end also starts after all earlier ends.
    for (std::size_t j = 1; j < phrases.size(); ++j) {
        // A phrase that starts exactly where the previous one ends overlaps.
        if (phrases[j].start <= phrases[j - 1].end) {
            return std::unexpected(TrackError{Kind::OverlappingPhrases, 0, phrases[j].start});
        }
    }
    return Track(difficulty, std::move(tempo), std::move(events), std::move(phrases));
}

} // namespace tavelark::core

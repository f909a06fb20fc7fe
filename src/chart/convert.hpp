#pragma once

// One difficulty of a chart file as the game plays it: notes that sound
// together become chord events.

#include "chart/schema.hpp"
#include "core/note.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavelark::chart {

/// Why `ChartFile::to_track` refused a difficulty.
struct ConvertError {
    enum class Kind : std::uint8_t {
        MissingDifficulty, ///< difficulty
        InvalidLane,       ///< time, lane
        TrackConstruction, ///< track
    };
    Kind kind = Kind::MissingDifficulty;
    core::Difficulty difficulty = core::Difficulty::Easy;
    double time = 0.0;
    std::uint8_t lane = 0;
    core::TrackError track;

    /// "chart has no `Expert` difficulty", "note at 1.5s references invalid
    /// lane 7", "track construction failed: {the track's message}".
    [[nodiscard]] std::string message() const;
};

/// Notes within 5 ms of an event's first note join that event (the
/// earliest note's time stays the event's time); notes are taken in time
/// order (stable). A chord is a hammer-on only when all its notes are; its
/// sustain is the longest. A lane of 5 or more is refused.
[[nodiscard]] std::expected<std::vector<core::NoteEvent>, ConvertError>
group_notes(std::span<const ChartNote> notes);

} // namespace tavelark::chart

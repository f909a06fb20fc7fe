#include "chart/convert.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavelark::chart {
namespace {

// Notes this close to a chord's first note are struck with it.
constexpr double chord_window_s = 0.005;
// The game plays five lanes; the lane count a chart declares is not asked.
constexpr std::uint8_t playable_lanes = 5;
// The most strum grace the game honours, in seconds.
constexpr double max_strum_grace_s = 0.1;
// The tempo of a song whose own tempo is unusable.
constexpr double fallback_bpm = 120.0;

} // namespace

std::string ConvertError::message() const {
    switch (kind) {
    case Kind::MissingDifficulty:
        return fmt::format("chart has no `{}` difficulty", difficulty);
    case Kind::InvalidLane:
        return fmt::format("note at {}s references invalid lane {}", core::display_f64(time), lane);
    case Kind::TrackConstruction:
        return fmt::format("track construction failed: {}", track.message());
    }
    return {};
}

std::expected<std::vector<core::NoteEvent>, ConvertError>
group_notes(std::span<const ChartNote> notes) {
    std::vector<ChartNote> sorted(notes.begin(), notes.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const ChartNote& a, const ChartNote& b) {
        return core::total_order_less(a.time, b.time);
    });
    std::vector<core::NoteEvent> events;
    for (const ChartNote& note : sorted) {
        if (note.lane >= playable_lanes) {
            ConvertError error;
            error.kind = ConvertError::Kind::InvalidLane;
            error.time = note.time;
            error.lane = note.lane;
            return std::unexpected(error);
        }
        const auto bit = static_cast<std::uint8_t>(1u << note.lane);
        if (!events.empty() && std::fabs(note.time - events.back().time) <= chord_window_s) {
            core::NoteEvent& event = events.back();
            event.lanes = static_cast<std::uint8_t>(event.lanes | bit);
            // fmax ignores a NaN length.
            event.sustain = std::fmax(event.sustain, note.len);
            if (!note.hopo) {
                event.hopo = false;
            }
            continue;
        }
        events.push_back(core::NoteEvent{note.time, std::fmax(note.len, 0.0), bit, note.hopo});
    }
    return events;
}

std::expected<core::Track, ConvertError> ChartFile::to_track(core::Difficulty difficulty) const {
    const auto def = std::find_if(charts.begin(), charts.end(),
                                  [&](const ChartDef& d) { return d.difficulty == difficulty; });
    if (def == charts.end()) {
        ConvertError error;
        error.kind = ConvertError::Kind::MissingDifficulty;
        error.difficulty = difficulty;
        return std::unexpected(error);
    }
    std::optional<core::TempoMap> tempo;
    if (grid) {
        tempo = grid->tempo_map();
    }
    if (!tempo) {
        // The song's own tempo from its offset on; the offset goes in as it
        // is, the single change needs no validation.
        const double bpm = std::isfinite(song.bpm) && song.bpm > 0.0 ? song.bpm : fallback_bpm;
        tempo = core::TempoMap::indexed({core::TempoChange{song.offset_s, bpm}});
    }
    auto events = group_notes(def->notes);
    if (!events) {
        return std::unexpected(events.error());
    }
    std::vector<core::Phrase> phrases;
    phrases.reserve(def->phrases.size());
    for (const ChartPhrase& phrase : def->phrases) {
        phrases.push_back(core::Phrase{phrase.start, phrase.end});
    }
    auto track =
        core::Track::create(difficulty, std::move(*tempo), std::move(*events), std::move(phrases));
    if (!track) {
        ConvertError error;
        error.kind = ConvertError::Kind::TrackConstruction;
        error.difficulty = difficulty;
        error.track = track.error();
        return std::unexpected(error);
    }
    if (rules) {
        track->set_strum_grace_s(
            std::min(static_cast<double>(rules->strum_grace_ms) / 1000.0, max_strum_grace_s));
    }
    return std::move(*track);
}

} // namespace tavelark::chart

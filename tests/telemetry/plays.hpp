#pragma once

// Recorded play made to measure: events built by kind and sessions written
// through the store's own operations.

#include "telemetry/fixtures.hpp"
#include "telemetry/model.hpp"
#include "telemetry/store.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavelark::telemetry::test {

/// A hit of `note`, `delta_us` late (negative: early), rated `rating`.
inline Event hit(std::uint32_t note, std::optional<std::int32_t> delta_us,
                 std::optional<Rating> rating = Rating::Great) {
    Event e;
    e.event_type = EventType::NoteHit;
    e.note_index = note;
    e.delta_us = delta_us;
    e.rating = rating;
    return e;
}

inline Event miss(std::uint32_t note) {
    Event e;
    e.event_type = EventType::NoteMiss;
    e.note_index = note;
    e.rating = Rating::Miss;
    return e;
}

inline Event overstrum(std::optional<std::uint32_t> near = std::nullopt) {
    Event e;
    e.event_type = EventType::Overstrum;
    e.note_index = near;
    return e;
}

inline Event action(Action::Kind kind, std::uint8_t lane = 0) {
    Event e;
    e.event_type = EventType::Action;
    e.action = Action{kind, lane};
    return e;
}

inline Event strum() {
    return action(Action::Kind::Strum);
}

/// An event that carries nothing but its type.
inline Event bare(EventType type) {
    Event e;
    e.event_type = type;
    return e;
}

inline Event sustain_ended(std::uint32_t note, bool held) {
    Event e;
    e.event_type = EventType::SustainEnded;
    e.note_index = note;
    e.flags = held ? flag_sustain_held : std::uint16_t{0};
    return e;
}

/// `count` copies of `e`.
inline std::vector<Event> times(int count, const Event& e) {
    return std::vector<Event>(static_cast<std::size_t>(count), e);
}

/// The lists one after the other.
inline std::vector<Event> concat(std::initializer_list<std::vector<Event>> parts) {
    std::vector<Event> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

/// A session a person played on chart `chart_hash` at `difficulty`.
inline SessionRow person(std::string uid, std::string chart_hash = "h",
                         std::uint8_t difficulty = 1) {
    SessionRow row = bare_row(std::move(uid), 1000);
    row.chart_hash = std::move(chart_hash);
    row.difficulty = difficulty;
    return row;
}

/// Stores the session `row` with `events` at sequences 0, 1, ..., then its
/// end; its session id. A failure ends the test.
inline std::int64_t record(Store& store, const SessionRow& row, const std::vector<Event>& events,
                           Completion completion = Completion::Completed,
                           std::uint32_t dropped = 0) {
    auto id = store.begin(row);
    if (!id) {
        throw std::runtime_error("begin: " + id.error().message());
    }
    std::vector<SequencedEvent> sequenced;
    for (std::size_t i = 0; i < events.size(); ++i) {
        sequenced.emplace_back(static_cast<std::uint32_t>(i), events[i]);
    }
    if (auto appended = store.append(*id, sequenced); !appended) {
        throw std::runtime_error("append: " + appended.error().message());
    }
    SessionEnd end;
    end.ended_ms = static_cast<std::int64_t>(row.started_ms) + 1000;
    end.completion = completion;
    end.dropped_events = dropped;
    if (auto finished = store.finish(*id, end); !finished) {
        throw std::runtime_error("finish: " + finished.error().message());
    }
    return *id;
}

} // namespace tavelark::telemetry::test

#pragma once

// A difficulty as the game plays it: chord events, scoring phrases and the
// tempo map in a `Track` that is only ever built through its checks, so every
// track the program holds is one the game can play.

#include "core/difficulty.hpp"
#include "core/timing.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tavelark::core {

/// One chord event: everything the player must do at one instant.
struct NoteEvent {
    double time = 0.0;      ///< seconds, finite, not negative (-0 allowed)
    double sustain = 0.0;   ///< sustain length in seconds, finite, not negative
    std::uint8_t lanes = 0; ///< bit n set for lane n; never 0
    bool hopo = false;      ///< may be played as a hammer-on or pull-off
};

/// One scoring phrase, in seconds; may be empty (start == end).
struct Phrase {
    double start = 0.0;
    double end = 0.0;
};

/// Why `Track::create` refused its input.
struct TrackError {
    enum class Kind : std::uint8_t {
        InvalidTime,        ///< index, time
        InvalidSustain,     ///< index, sustain
        NoLanes,            ///< index
        SimultaneousEvents, ///< time of the earlier event
        InvalidPhrase,      ///< phrase index
        OverlappingPhrases, ///< start of the later phrase
    };
    Kind kind = Kind::InvalidTime;
    std::size_t index = 0; ///< event or phrase index in the input order
    double value = 0.0;    ///< the time, sustain or start the message names

    /// The text shown to users, e.g. "event 3: invalid time -0.001".
    [[nodiscard]] std::string message() const;
};

/// One difficulty as the game plays it: tempo map, chord events sorted by
/// time and scoring phrases sorted by start, never overlapping. Built only
/// through `create`, which refuses what the game cannot play.
class Track {
public:
    /// Validates each event (time, then sustain, then lanes; first offender
    /// in input order decides), sorts events stably by time and refuses
    /// neighbours less than 1e-6 s apart, validates each phrase, sorts them
    /// by start and refuses a phrase starting at or before the previous end.
    /// The tempo map is stored unchanged; `strum_grace_s` starts at 0.
    [[nodiscard]] static std::expected<Track, TrackError> create(Difficulty difficulty,
                                                                 TempoMap tempo,
                                                                 std::vector<NoteEvent> events,
                                                                 std::vector<Phrase> phrases);

    [[nodiscard]] Difficulty difficulty() const noexcept { return difficulty_; }
    [[nodiscard]] const TempoMap& tempo() const noexcept { return tempo_; }
    [[nodiscard]] const std::vector<NoteEvent>& events() const noexcept { return events_; }
    [[nodiscard]] const std::vector<Phrase>& phrases() const noexcept { return phrases_; }

    /// The strum grace window in seconds (the chart's rules may set it).
    [[nodiscard]] double strum_grace_s() const noexcept { return strum_grace_s_; }
    void set_strum_grace_s(double seconds) noexcept { strum_grace_s_ = seconds; }

private:
    Track(Difficulty difficulty, TempoMap tempo, std::vector<NoteEvent> events,
          std::vector<Phrase> phrases)
        : tempo_(std::move(tempo)), events_(std::move(events)), phrases_(std::move(phrases)),
          difficulty_(difficulty) {}

    TempoMap tempo_;
    std::vector<NoteEvent> events_;
    std::vector<Phrase> phrases_;
    double strum_grace_s_ = 0.0;
    Difficulty difficulty_;
};

} // namespace tavelark::core

#pragma once

// The records that cross the telemetry store's boundary, in typed form.
// Each code is stored as a small integer; a stored code outside its
// enumeration reads back as that enumeration's fallback (or, for an event
// type, the row is left out), never as an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavelark::telemetry {

/// How much the recorder wrote of a session.
enum class Detail : std::uint8_t { Results = 0, Actions = 1, Diagnostic = 2 };

/// The stored code's detail: every code but 0 and 2 reads as `Actions`.
[[nodiscard]] Detail detail_from_code(std::int64_t code) noexcept;

/// The detail's label: "results", "actions" or "diagnostic".
[[nodiscard]] std::string_view label(Detail detail) noexcept;

/// The controller the session was played with.
enum class InputDevice : std::uint8_t { Unknown = 0, Keyboard = 1, Gamepad = 2, Guitar = 3 };

/// The stored code's device; `Unknown` outside 0 to 3.
[[nodiscard]] InputDevice input_device_from_code(std::int64_t code) noexcept;

/// The device's label: "unknown", "keyboard", "gamepad" or "guitar".
[[nodiscard]] std::string_view label(InputDevice device) noexcept;

/// How a session ended.
enum class Completion : std::uint8_t { Unknown = 0, Completed = 1, Failed = 2, Aborted = 3 };

/// The stored code's completion; `Unknown` outside 0 to 3.
[[nodiscard]] Completion completion_from_code(std::int64_t code) noexcept;

/// The completion's label: "unknown", "completed", "failed" or "aborted".
[[nodiscard]] std::string_view label(Completion completion) noexcept;

/// The grade of a judged note.
enum class Rating : std::uint8_t { Perfect = 0, Great = 1, Good = 2, Miss = 3 };

/// The stored code's grade; none outside 0 to 3.
[[nodiscard]] std::optional<Rating> rating_from_code(std::int64_t code) noexcept;

/// The grade's label: "perfect", "great", "good" or "miss".
[[nodiscard]] std::string_view label(Rating rating) noexcept;

/// What an event records; the value is its stored code.
enum class EventType : std::uint8_t {
    Action = 10,
    NoteHit = 20,
    NoteMiss = 21,
    Overstrum = 22,
    SustainEnded = 31,
    HypeActivated = 50,
    HypeEnded = 51,
    Paused = 60,
    Resumed = 61,
    Seek = 62,
    Failed = 70,
    VocalNote = 80,
    VocalPhrase = 81,
    CalibrationChanged = 90,
    RawInput = 99,
};

/// The stored code's event type; none for a code that names none of the 15.
[[nodiscard]] std::optional<EventType> event_type_from_code(std::int64_t code) noexcept;

/// The event type's label: "action", "note_hit", ..., "raw_input".
[[nodiscard]] std::string_view label(EventType type) noexcept;

/// `sustain_ended` flags bit: the sustain was held to its end.
inline constexpr std::uint16_t flag_sustain_held = 8;

/// The player input of an action event.
struct Action {
    enum class Kind : std::uint8_t { FretDown, FretUp, Strum, Hype };
    Kind kind = Kind::Strum;
    /// The fret's lane, 0 to 4, for `FretDown` and `FretUp`; 0 otherwise.
    std::uint8_t lane = 0;

    /// The action of a stored code: 0 to 4 fret down of that lane, 5 to 9
    /// fret up of lane code − 5, 10 strum, 11 hype; none for any other code.
    [[nodiscard]] static std::optional<Action> from_code(std::int64_t code) noexcept;
    /// The stored code.
    [[nodiscard]] std::uint8_t code() const noexcept;
    /// "fret{n}_down" or "fret{n}_up" with n the lane plus one, "strum" or
    /// "hype".
    [[nodiscard]] std::string label() const;

    friend bool operator==(const Action&, const Action&) = default;
};

/// Which versions of the game, chart and analysis recorded a session.
struct Provenance {
    std::string game_version;
    std::uint32_t chart_format = 0;
    std::optional<std::string> generator_version;
    std::uint32_t scoring_version = 0;
    std::optional<std::uint32_t> analysis_version;
    std::optional<std::uint32_t> vocal_version;

    friend bool operator==(const Provenance&, const Provenance&) = default;
};

/// The header of one session, as `Store::begin` writes it; fields are named
/// as their columns.
struct SessionRow {
    /// The session's identity across devices and imports.
    std::string uid;
    /// Unix milliseconds at the start of play (stored as a signed 64-bit
    /// integer; a negative stored value reads as 0).
    std::uint64_t started_ms = 0;
    std::string title;
    std::string artist;
    std::optional<std::string> genre;
    /// The chart hash of the chart version played, kept as given.
    std::string chart_hash;
    /// The library's song id, once attached.
    std::optional<std::string> song_id;
    std::optional<std::string> chart_file;
    /// 0 easy, 1 medium, 2 hard, 3 expert.
    std::uint8_t difficulty = 0;
    std::uint8_t player_slot = 0;
    /// The roster player id, when known.
    std::optional<std::int64_t> player_id;
    Provenance provenance;
    /// The recorder's event format (3 for sessions this program writes).
    std::uint32_t telemetry_schema = 0;
    Detail detail = Detail::Results;
    InputDevice input_device = InputDevice::Unknown;
    /// Calibration offsets in milliseconds (stored as REAL).
    std::optional<float> input_offset_ms;
    std::optional<float> video_offset_ms;
    std::optional<float> mic_offset_ms;
    bool tap_mode = false;
    bool no_fail = false;
    bool practice = false;
    /// The game played itself.
    bool autopilot = false;
    /// Notes in the chart difficulty.
    std::uint32_t notes_total = 0;

    friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

/// One event without its position in the session.
struct Event {
    EventType event_type = EventType::Action;
    /// Song time in microseconds.
    std::optional<std::int64_t> song_time_us;
    /// Index of the chart note concerned.
    std::optional<std::uint32_t> note_index;
    std::optional<Action> action;
    /// Timing offset of a judged note in microseconds.
    std::optional<std::int32_t> delta_us;
    std::optional<Rating> rating;
    /// An integer payload.
    std::optional<std::int64_t> value;
    /// Bit flags (`flag_sustain_held`; other bits are carried unchanged).
    std::uint16_t flags = 0;

    friend bool operator==(const Event&, const Event&) = default;
};

} // namespace tavelark::telemetry

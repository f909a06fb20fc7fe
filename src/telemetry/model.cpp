/*
 * Translates the integer codes of telemetry values into enums and actions, and gives each its text
 * label. Codes outside the known range are handled in two ways: detail, input device and
 * completion fall back to a default value, while rating, event type and action come back as
 * `nullopt`, so the caller has to deal with the bad code. Nothing here keeps mutable state, so
 * calls may come in any order.
 */
#include "telemetry/model.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace tavelark::telemetry {

namespace {

// Read in both directions: by code in `event_type_from_code` and by type in `label`. An enumerator
// without a row here is rejected as a code and gets an empty label.
constexpr std::array<std::pair<EventType, std::string_view>, 15> event_labels{{
    {EventType::Action, "action"},
    {EventType::NoteHit, "note_hit"},
    {EventType::NoteMiss, "note_miss"},
    {EventType::Overstrum, "overstrum"},
    {EventType::SustainEnded, "sustain_ended"},
    {EventType::HypeActivated, "hype_activated"},
    {EventType::HypeEnded, "hype_ended"},
    {EventType::Paused, "paused"},
    {EventType::Resumed, "resumed"},
    {EventType::Seek, "seek"},
    {EventType::Failed, "failed"},
    {EventType::VocalNote, "vocal_note"},
    {EventType::VocalPhrase, "vocal_phrase"},
    {EventType::CalibrationChanged, "calibration_changed"},
    {EventType::RawInput, "raw_input"},
}};

// Action codes are laid out in blocks: 0 to 4 press a fret, 5 to 9 release one, then strum and
// hype. The last two must stay at or above `2 * lanes`, or the fret ranges in `from_code` would
// claim them first.
constexpr std::int64_t lanes = 5;
constexpr std::int64_t strum_code = 10;
constexpr std::int64_t hype_code = 11;

} // namespace

// Code 1 has no case of its own; it takes the default together with unlisted codes such as -1 or
// 7.
Detail detail_from_code(std::int64_t code) noexcept {
    switch (code) {
    case 0:
        return Detail::Results;
    case 2:
        return Detail::Diagnostic;
    default:
        return Detail::Actions;
    }
}

std::string_view label(Detail detail) noexcept {
    switch (detail) {
    case Detail::Results:
        return "results";
    case Detail::Actions:
        return "actions";
    case Detail::Diagnostic:
        return "diagnostic";
    }
    return "actions";
}

// The range is tested on the 64-bit code before the cast, so a large value cannot narrow into a
// valid device.
InputDevice input_device_from_code(std::int64_t code) noexcept {
    return code >= 0 && code <= 3 ? static_cast<InputDevice>(code) : InputDevice::Unknown;
}

std::string_view label(InputDevice device) noexcept {
    switch (device) {
    case InputDevice::Unknown:
        return "unknown";
    case InputDevice::Keyboard:
        return "keyboard";
    case InputDevice::Gamepad:
        return "gamepad";
    case InputDevice::Guitar:
        return "guitar";
    }
    return "unknown";
}

Completion completion_from_code(std::int64_t code) noexcept {
    return code >= 0 && code <= 3 ? static_cast<Completion>(code) : Completion::Unknown;
}

std::string_view label(Completion completion) noexcept {
    switch (completion) {
    case Completion::Unknown:
        return "unknown";
    case Completion::Completed:
        return "completed";
    case Completion::Failed:
        return "failed";
    case Completion::Aborted:
        return "aborted";
    }
    return "unknown";
}

std::string_view label(Rating rating) noexcept {
    switch (rating) {
    case Rating::Perfect:
        return "perfect";
    case Rating::Great:
        return "great";
    case Rating::Good:
        return "good";
    case Rating::Miss:
        return "miss";
    }
    return "miss";
}

// An out-of-range code yields no rating, so it is not counted as a miss.
std::optional<Rating> rating_from_code(std::int64_t code) noexcept {
    if (code >= 0 && code <= 3) {
        return static_cast<Rating>(code);
    }
    return std::nullopt;
}

// Widens each enumerator to 64 bits for the comparison; narrowing `code` instead could make a
// large value match.
std::optional<EventType> event_type_from_code(std::int64_t code) noexcept {
    for (const auto& [type, name] : event_labels) {
        if (static_cast<std::int64_t>(type) == code) {
            return type;
        }
    }
    return std::nullopt;
}

std::string_view label(EventType type) noexcept {
    for (const auto& [t, name] : event_labels) {
        if (t == type) {
            return name;
        }
    }
    return {};
}

// For example, 3 gives FretDown on lane 3, 7 gives FretUp on lane 2, and 12 gives nothing.
std::optional<Action> Action::from_code(std::int64_t code) noexcept {
    if (code >= 0 && code < lanes) {
        return Action{Kind::FretDown, static_cast<std::uint8_t>(code)};
    }
    if (code >= lanes && code < 2 * lanes) {
        return Action{Kind::FretUp, static_cast<std::uint8_t>(code - lanes)};
    }
    if (code == strum_code) {
        return Action{Kind::Strum, 0};
    }
    if (code == hype_code) {
        return Action{Kind::Hype, 0};
    }
    return std::nullopt;
}

// Inverse of `from_code` while `lane` is below 5; FretDown with lane 5 would give 5, which reads
// back as FretUp on lane 0.
std::uint8_t Action::code() const noexcept {
    switch (kind) {
    case Kind::FretDown:
        return lane;
    case Kind::FretUp:
        return static_cast<std::uint8_t>(lane + lanes);
    case Kind::Strum:
        return strum_code;
    case Kind::Hype:
        return hype_code;
    }
    return strum_code;
}

// Lanes count from 0 but labels from 1: FretUp on lane 2 is "fret3_up".
std::string Action::label() const {
    switch (kind) {
    case Kind::FretDown:
        return fmt::format("fret{}_down", lane + 1);
    case Kind::FretUp:
        return fmt::format("fret{}_up", lane + 1);
    case Kind::Strum:
        return "strum";
    case Kind::Hype:
        return "hype";
    }
    return {};
}

} // namespace tavelark::telemetry

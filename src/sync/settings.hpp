#pragma once

// The settings that travel between devices. A settings document
// (`settings.json`) maps setting names to values; its member "changed_ms"
// maps setting names to the Unix millisecond stamp of their last change (a
// missing stamp, or one that is not a non-negative integer, counts as 0).

#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::sync::settings {

/// The largest settings document read, in bytes (16 MiB): the game writes a
/// few kilobytes of settings and their stamps.
inline constexpr std::uint64_t document_size_limit = 16ULL * 1024 * 1024;

/// The shared settings, in the order every merge visits them. No other
/// setting leaves the device.
inline constexpr std::array<std::string_view, 32> shared_keys = {
    "scroll_speed",
    "screen_shake",
    "beat_pulse",
    "backdrop_motion",
    "hit_labels",
    "no_fail",
    "reduced_flashing",
    "ai_search",
    "flash_sync",
    "high_contrast",
    "lyrics",
    "lyrics_size",
    "lyrics_lead_in_ms",
    "song_preview",
    "normalize_loudness",
    "guitar_study_twins",
    "vocal_charts",
    "vocal_pitch_mode",
    "original_vocals",
    "tap_mode",
    "perspective",
    "theme",
    "browser_sort",
    "browser_sort_reversed",
    "telemetry",
    "miss_effect",
    "miss_color",
    "miss_intensity",
    "miss_sound",
    "miss_volume",
    "menu_sound",
    "menu_volume",
};

/// What a device publishes of its settings: the shared settings it holds and
/// a "changed_ms" object with their stamps as written, whatever their type.
/// The empty object when `settings` is no object.
[[nodiscard]] core::json::Value shared_part(const core::json::Value& settings);

/// This device's settings after taking the other device's shared part.
struct Merged {
    core::json::Value settings;     ///< in normal form
    std::vector<std::string> taken; ///< shared keys whose value came from the other device
};

/// Takes each shared setting of `remote` (another device's shared part)
/// changed later there than here, with its stamp. On equal stamps and
/// different values both devices keep the value whose compact text comes
/// first in byte order, so they agree without writing a stamp; a setting
/// this device does not hold never loses on equal stamps. A stamp set far in
/// the future therefore wins until a later one comes.
[[nodiscard]] Merged merge(const core::json::Value& local, const core::json::Value& remote);

} // namespace tavelark::sync::settings

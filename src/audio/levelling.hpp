#pragma once

// The game's levelling of songs: the gain it applies towards its loudness
// target and measuring one song (optionally leaving its side file).

#include "audio/loudness.hpp"
#include "core/version.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavelark::audio::levelling {

/// The game levels every song to this integrated loudness, LUFS.
inline constexpr double target_lufs = -16.0;
/// ... without letting its true peak rise above this, dBTP.
inline constexpr double ceiling_dbtp = -1.0;
/// The largest gain the game applies either way, dB.
inline constexpr double gain_limit_db = 24.0;
/// The target must exceed the ceiling's allowance by more than this for a
/// row to count as peak-limited, so equal allowances are not.
inline constexpr double peak_tolerance_db = 1e-9;
/// The name the side files are signed with.
inline constexpr std::string_view program = "tavelark";
/// The measured_by text of the side files `measure_one` writes.
inline constexpr std::string_view measured_by = core::named_version<program>;

/// One measured song.
struct MeasuredSong {
    Report report;
    /// The audio file's stem (invalid UTF-8 replaced), "" when it has none.
    std::string title;
};

/// The gain the game would apply to a song and whether the true-peak
/// ceiling rather than the loudness target decided it.
struct Gain {
    double db = 0.0;
    bool peak_limited = false;
};

/// Finds the song's audio (`chart::song_audio` of `target`), measures and
/// (with `write`) stores its loudness; the message of the first failure
/// otherwise ("cannot write `{}`: {}" when the
/// side file cannot be written); the side file is written as process `pid`.
[[nodiscard]] std::expected<MeasuredSong, std::string>
measure_one(const std::filesystem::path& target, bool write, std::int64_t pid);

/// The gain of a song: towards -16 LUFS, held below -1 dBTP and within
/// +-24 dB; 0 without an integrated loudness.
[[nodiscard]] Gain gain_of(const Report& report);

} // namespace tavelark::audio::levelling

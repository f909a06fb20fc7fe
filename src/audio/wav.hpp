#pragma once

// The 16-bit PCM WAV files the program writes (decoded songs, stems, the
// separator's input).

#include "audio/decode.hpp"
#include "core/fs.hpp"
#include "core/os_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace tavelark::audio {

/// The bytes of a whole 16-bit PCM WAV file holding `samples` (interleaved
/// frames). The channel count is clamped to 1..65535 and the rate to at
/// least 1; each sample is clamped to [-1, 1], scaled by 32767 and
/// truncated toward zero (NaN gives 0).
[[nodiscard]] std::vector<std::uint8_t>
wav_bytes16(std::span<const float> samples, std::size_t channels, std::uint32_t sample_rate);

/// `bytes` of `wav_bytes16` as the text a file write takes.
[[nodiscard]] inline std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// Writes `wav_bytes16` of `audio` as the whole file at `path` through the
/// replacement rule (`core::FileReplacement`): a complete file takes the
/// place of the one there, or nothing does; its temporary is named for
/// process `pid` (`core::temporary_path`). With `core::Links::Refuse` (a
/// name the program chose) a symbolic link or anything but a regular file at
/// `path` is refused untouched. Errors: the failed step, naming `path`.
[[nodiscard]] std::expected<void, core::OsError>
write_wav16(const std::filesystem::path& path, const Channels& audio, std::int64_t pid,
            core::Links links = core::Links::Follow);

/// Writes `samples`, one channel at `sample_rate` frames per second (a
/// decoded song's mono mix, or a track made from one), as `write_wav16`
/// does, with its rules for `pid`, `links` and a failed write. Errors: those of
/// `write_wav16`.
[[nodiscard]] std::expected<void, core::OsError>
write_mono_wav16(const std::filesystem::path& path, std::span<const float> samples,
                 std::uint32_t sample_rate, std::int64_t pid,
                 core::Links links = core::Links::Follow);

} // namespace tavelark::audio

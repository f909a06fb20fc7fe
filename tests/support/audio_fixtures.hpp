#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tavelark::test {

/// Runs the ffmpeg command-line tool with `args` (after "-v error -y") and
/// fails the test when it does not succeed.
void ffmpeg(const std::vector<std::string>& args);

/// An ffmpeg lavfi source of `seconds` of silence at `rate` Hz with a single
/// sample of `level` at frame `at` (on every channel).
[[nodiscard]] std::string impulse_source(std::size_t at, std::uint32_t rate, double seconds,
                                         int channels = 1, double level = 0.9);

/// Encodes an impulse fixture: `at` frames in, at 44100 Hz, 2 s long, with
/// the codec arguments given (e.g. {"-c:a", "aac"}), to `out`.
void make_impulse(const std::filesystem::path& out, std::size_t at,
                  const std::vector<std::string>& codec_args, int channels = 1);

/// Index of the sample with the largest magnitude.
[[nodiscard]] std::size_t peak_index(std::span<const float> samples);

/// The bytes of an MP4 box: size, type, payload.
[[nodiscard]] std::string mp4_box(const std::string& type, const std::string& payload);

/// A "udta" box holding an iTunes gapless entry with `value` as its text.
[[nodiscard]] std::string smpb_udta(const std::string& value);

/// Rewrites the M4A file at `path`: appends `extra` to the movie box's
/// payload (the file must have its movie box last, as ffmpeg writes it) and,
/// when `drop_edit_lists`, renames every track's "edts" box to "free".
void patch_m4a(const std::filesystem::path& path, const std::string& extra, bool drop_edit_lists);

/// How `make_damaged_m4a` damages its file.
struct M4aDamage {
    /// The first packet decodes and the second is the damaged one; else the
    /// first packet is the damaged one and nothing decodes before it.
    bool after_good_packet = true;
    /// The track's media timescale is 1 instead of the sample rate, so each
    /// tick is a second.
    bool timescale_one = false;
};

/// A 0.5 s AAC M4A at 8000 Hz (five packets) whose damaged packet is stated
/// to last 2^31 ticks in its time-to-sample table and whose payload is
/// zeros, which the AAC decoder refuses.
void make_damaged_m4a(const std::filesystem::path& out, M4aDamage damage);

/// Writes a WAV file of 32-bit float `samples` (interleaved when
/// `channels` > 1), which, unlike a 16-bit one, can hold infinite and NaN
/// samples. Creates the parent folders.
void write_float_wav(const std::filesystem::path& path, const std::vector<float>& samples,
                     std::uint16_t channels, std::uint32_t rate);

/// Writes a FLAC file of `frames` frames of 65,535 samples of constant
/// 16-bit subframes, which decode almost for free, at `rate` Hz with
/// `channels` channels (1 to 8). STREAMINFO states `stated` samples a
/// channel (0: none stated), and a PADDING block of `padding` bytes comes
/// before the frames: a few kilobytes that state, or bring, gigabytes of
/// samples. Creates the parent folders.
void write_constant_flac(const std::filesystem::path& path, std::uint32_t rate,
                         std::uint32_t channels, std::uint64_t frames, std::uint64_t stated,
                         std::uint32_t padding);

} // namespace tavelark::test

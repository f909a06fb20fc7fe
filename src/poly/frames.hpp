#pragma once

// The framing of the Basic Pitch network: the song at 22050 Hz is cut into
// overlapping windows of 43844 samples, and each window's 172 frames of
// posteriors lose 15 frames at each end before they are joined, so that
// every frame kept was heard with context on both sides.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavelark::poly::frames {

/// The rate the network listens at.
inline constexpr std::uint32_t rate_hz = 22050;
/// Samples of one window.
inline constexpr std::size_t window_samples = 43844;
/// Samples shared by two neighbouring windows.
inline constexpr std::size_t overlap_samples = 7680;
/// Consecutive windows start this many samples apart.
inline constexpr std::size_t hop_samples = window_samples - overlap_samples;
/// Zeros put before the song, so that its first frames are not at a
/// window's dropped edge.
inline constexpr std::size_t lead_in_samples = overlap_samples / 2;
/// Posterior frames the network gives per window.
inline constexpr std::size_t window_frames = 172;
/// Pitch rows per frame: MIDI 21 to 108, row k being MIDI k + 21.
inline constexpr std::size_t pitch_rows = 88;
/// The MIDI note of row 0.
inline constexpr std::uint8_t lowest_midi = 21;
/// Frames dropped at each end of a window's posteriors.
inline constexpr std::size_t edge_frames = 15;
/// Frames kept of each window.
inline constexpr std::size_t kept_frames = window_frames - 2 * edge_frames;
/// Values of one window's posteriors.
inline constexpr std::size_t window_values = window_frames * pitch_rows;
/// Frames per second of the joined posteriorgram.
inline constexpr std::size_t frames_per_s = 86;

/// The windows that cover `samples` samples after the lead-in:
/// ⌈(samples + 3840) / 36164⌉, and at least one (empty audio gives one
/// window of zeros).
[[nodiscard]] std::size_t windows(std::size_t samples);

/// Window `index` of `samples` (after the lead-in of zeros): 43844 samples
/// from index × 36164 of the padded audio, zeros where it ends.
[[nodiscard]] std::vector<float> window(std::span<const float> samples, std::size_t index);

/// Frames of the joined posteriorgram of `samples` samples:
/// ⌊samples × 86 / 22050⌋.
[[nodiscard]] std::size_t frame_count(std::size_t samples);

/// Joins window posteriors (each 172 × `rows` values, frame-major): frames
/// 15 to 156 of each window in order, the first `frame_count(samples)`
/// frames of them (all when fewer were joined). Nothing when a window holds
/// another number of values.
[[nodiscard]] std::optional<std::vector<float>> stitch(std::span<const std::vector<float>> outputs,
                                                       std::size_t rows, std::size_t samples);

} // namespace tavelark::poly::frames

#pragma once

// The tracker sees a song in chunks of 1500 mel frames (30 s) with a border
// of 6 frames on each side, so its memory does not grow with the song;
// the chunks' inner frames are stitched back into one logit per frame.

#include <cstdint>
#include <span>
#include <vector>

namespace tavelark::meter::chunks {

/// Frames of one chunk, border included.
inline constexpr std::int64_t chunk_frames = 1500;
/// Frames at each end of a chunk that the stitching drops.
inline constexpr std::int64_t border_frames = 6;
/// Consecutive chunks start this many frames apart.
inline constexpr std::int64_t step_frames = chunk_frames - 2 * border_frames;
/// Bands of one mel frame.
inline constexpr std::uint64_t mel_bands = 128;

/// The first frame of each chunk of a song of `frames` frames, ascending:
/// k × 1488 − 6 while k × 1488 < `frames` (−6 alone for an empty song);
/// past one chunk the last start is moved so that the last chunk ends 6
/// frames past the song.
[[nodiscard]] std::vector<std::int64_t> starts(std::uint64_t frames);

/// The chunk of the song's `mel` (`frames` × 128 values, frame-major)
/// starting at frame `start`: zero frames before the song (at most the
/// border), the song's frames up to 1500 in all, then zero frames past its
/// end, at most 6. A short song gives a short chunk.
[[nodiscard]] std::vector<float> cut(std::span<const float> mel, std::uint64_t frames,
                                     std::int64_t start);

/// One beat and one downbeat logit per song frame, filled chunk by chunk.
/// A frame that no chunk covered stays at minus infinity.
struct Stitched {
    std::vector<float> beat;
    std::vector<float> downbeat;
    std::vector<bool> filled;

    explicit Stitched(std::uint64_t frames);

    /// Takes the logits of the chunk starting at `start` for every song
    /// frame it covers past its borders that no earlier chunk filled.
    void add(std::int64_t start, std::span<const float> beat_logits,
             std::span<const float> downbeat_logits);
};

} // namespace tavelark::meter::chunks

/*
 * Splits a song's mel frames into overlapping chunks and joins the per-chunk beat and downbeat
 * logits into one value per frame. `starts` places the chunks, `cut` copies each one out with zero
 * padding, and `Stitched::add` takes the same start to put the logits back.
 */
#include "meter/chunks.hpp"

#include <algorithm>
#include <limits>

namespace tavelark::meter::chunks {

// The first chunk starts one border before the song, so frame 0 lies just past its border. In a
// song longer than one step, the last start is moved so that its chunk ends exactly one border
// after the song.
std::vector<std::int64_t> starts(std::uint64_t frames) {
    const auto song = static_cast<std::int64_t>(
        std::min<std::uint64_t>(frames, std::numeric_limits<std::int64_t>::max() / 2));
    std::vector<std::int64_t> all{-border_frames};
    for (std::int64_t k = 1; k * step_frames < song; ++k) {
        all.push_back(k * step_frames - border_frames);
    }
    if (song > step_frames) {
        all.back() = song - (chunk_frames - border_frames);
    }
    return all;
}

std::vector<float> cut(std::span<const float> mel, std::uint64_t frames, std::int64_t start) {
    const auto song = static_cast<std::int64_t>(frames);
    const std::int64_t lead = std::max<std::int64_t>(-start, 0);
    const std::int64_t first = std::max<std::int64_t>(start, 0);
    const std::int64_t end = std::min(song, start + chunk_frames);
    const std::int64_t copied = std::max<std::int64_t>(end - first, 0);
    // Padding after the song stops at one border, so a short song gives a shorter chunk.
    const std::int64_t tail =
        std::min(std::max<std::int64_t>(start + chunk_frames - song, 0), border_frames);
    const auto bands = static_cast<std::int64_t>(mel_bands);
    std::vector<float> chunk(static_cast<std::size_t>((lead + copied + tail) * bands), 0.0F);
    if (copied > 0) {
        std::copy_n(mel.begin() + first * bands, copied * bands, chunk.begin() + lead * bands);
    }
    return chunk;
}

Stitched::Stitched(std::uint64_t frames)
    : beat(frames, -std::numeric_limits<float>::infinity()),
      downbeat(frames, -std::numeric_limits<float>::infinity()), filled(frames, false) {}

void Stitched::add(std::int64_t start, std::span<const float> beat_logits,
                   std::span<const float> downbeat_logits) {
    const auto length =
        static_cast<std::int64_t>(std::min(beat_logits.size(), downbeat_logits.size()));
    const auto song = static_cast<std::int64_t>(filled.size());
    // Skips a border at both ends of the chunk.
    for (std::int64_t i = 0; i + 2 * border_frames < length; ++i) {
        const std::int64_t frame = start + border_frames + i;
        if (frame < 0 || frame >= song) {
            continue;
        }
        const auto m = static_cast<std::size_t>(frame);
        // The first chunk added wins where chunks overlap, so the order of calls matters.
        if (filled[m]) {
            continue;
        }
        const auto c = static_cast<std::size_t>(border_frames + i);
        beat[m] = beat_logits[c];
        downbeat[m] = downbeat_logits[c];
        filled[m] = true;
    }
}

} // namespace tavelark::meter::chunks

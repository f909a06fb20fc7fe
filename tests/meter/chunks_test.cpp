/*
 * Checks how a song's mel frames are cut into overlapping chunks and how the per-chunk logits are
 * joined again. A full chunk is 1500 frames with a border of 6 at each end, which leaves 1488
 * useful frames. starts gives the offsets, cut copies the frames at one offset and pads with zeros
 * outside the song, and Stitched drops the borders and writes the rest at song positions. Offsets
 * are signed because the first chunk begins 6 frames before the song.
 */
#include "meter/chunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavelark::meter::chunks {
namespace {

// Frame f of a song holds f + 1 in every band, so a copied frame shows
// where it came from and a zero frame is padding.
std::vector<float> numbered_frames(std::uint64_t frames) {
    std::vector<float> mel(frames * mel_bands);
    for (std::uint64_t f = 0; f < frames; ++f) {
        for (std::uint64_t b = 0; b < mel_bands; ++b) {
            // These small whole numbers are exact in a float, so the tests can compare with ==.
            mel[f * mel_bands + b] = static_cast<float>(f + 1);
        }
    }
    return mel;
}

// Starts advance by 1488 from -6, and the last is pulled back to frames + 6 - 1500. For 3000
// frames that gives -6, 1482 and 1506; for 1489 the second start is -5, almost a full overlap.
// Songs of up to 1488 frames, even empty ones, get the single start -6.
TEST(Chunks, StartSoThatTheLastChunkEndsSixFramesPastTheSong) {
    struct Case {
        std::uint64_t frames;
        std::vector<std::int64_t> want;
    };
    const std::vector<Case> cases{
        {0, {-6}},    {100, {-6}},      {1000, {-6}},
        {1488, {-6}}, {1489, {-6, -5}}, {3000, {-6, 1482, 1506}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        EXPECT_EQ(starts(c.frames), c.want);
    }
}

TEST(Chunks, CutKeepsAtMostTheBordersBeyondTheSong) {
    struct Case {
        const char* name;
        std::uint64_t frames;
        std::int64_t start;
        std::uint64_t lead;   // zero frames before the song's
        std::uint64_t copied; // song frames, from max(start, 0)
        std::uint64_t tail;   // zero frames after them
    };
    // A chunk ends at start + 1500 or 6 frames past the song, whichever comes first. So 100 frames
    // give a chunk of 6 + 100 + 6 = 112, not one padded to 1500, and a middle chunk has no padding
    // at all.
    const std::vector<Case> cases{
        {"a short song", 100, -6, 6, 100, 6},
        {"an empty song", 0, -6, 6, 0, 6},
        {"a song of exactly one chunk", 1488, -6, 6, 1488, 6},
        {"the second chunk of 1489 frames", 1489, -5, 5, 1489, 6},
        {"a middle chunk", 3000, 1482, 0, 1500, 0},
        {"the last chunk", 3000, 1506, 0, 1494, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mel = numbered_frames(c.frames);
        const auto chunk = cut(mel, c.frames, c.start);
        ASSERT_EQ(chunk.size(), (c.lead + c.copied + c.tail) * mel_bands);
        const std::int64_t first = std::max<std::int64_t>(c.start, 0);
        for (std::uint64_t f = 0; f < chunk.size() / mel_bands; ++f) {
            const bool song = f >= c.lead && f < c.lead + c.copied;
            // With start 1506 and no lead, chunk frame 0 is song frame 1506 and holds 1507. The
            // unsigned f - c.lead cannot wrap, as it is evaluated only when f has reached the
            // lead.
            const float want =
                song ? static_cast<float>(first + static_cast<std::int64_t>(f - c.lead) + 1) : 0.0F;
            // Checking the first and last band catches a copy that is shifted by less than a whole
            // frame.
            ASSERT_EQ(chunk[f * mel_bands], want) << "frame " << f;
            ASSERT_EQ(chunk[f * mel_bands + mel_bands - 1], want) << "frame " << f;
        }
    }
}

TEST(Stitched, TakesEachChunkPastItsBordersAndKeepsTheEarlierChunk) {
    // 1489 frames: chunks at -6 and -5, every logit the chunk's number.
    Stitched stitched(1489);
    // Without its borders the chunk at -6 covers frames 0 to 1487 and the one at -5 covers 1 to
    // 1488. Only frame 1488 is left for the second chunk, since a frame already filled keeps its
    // value.
    stitched.add(-6, std::vector<float>(1500, 1.0F), std::vector<float>(1500, -1.0F));
    stitched.add(-5, std::vector<float>(1500, 2.0F), std::vector<float>(1500, -2.0F));
    for (std::size_t f = 0; f < 1488; ++f) {
        ASSERT_EQ(stitched.beat[f], 1.0F) << f;
        ASSERT_EQ(stitched.downbeat[f], -1.0F) << f;
    }
    EXPECT_EQ(stitched.beat[1488], 2.0F);
    EXPECT_EQ(stitched.downbeat[1488], -2.0F);
    EXPECT_TRUE(std::ranges::all_of(stitched.filled, [](bool f) { return f; }));
}

TEST(Stitched, LeavesUncoveredFramesAtMinusInfinity) {
    struct Case {
        const char* name;
        std::uint64_t frames;
        std::int64_t start;
        std::size_t beat_logits;
        std::size_t downbeat_logits;
        std::uint64_t first; // the filled frames: first .. end - 1
        std::uint64_t end;
    };
    // With n the length of the shorter list, the filled range runs from start + 6 to start + n -
    // 6, clipped to the song. Lists of 20 and 15 at -6 fill 0 to 3 (end excluded); 20 logits at 8
    // would reach 22 but stop at 20. Twelve logits are all border and fill nothing.
    const std::vector<Case> cases{
        {"an empty song's chunk", 0, -6, 12, 12, 0, 0},
        {"a chunk of only borders", 10, -6, 12, 12, 0, 0},
        {"a chunk shorter than the song", 20, -6, 20, 20, 0, 8},
        {"the shorter list decides", 20, -6, 20, 15, 0, 3},
        {"a chunk that starts inside the song", 20, 4, 20, 20, 10, 18},
        {"a chunk that runs past the song", 20, 8, 20, 20, 14, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stitched stitched(c.frames);
        // Different values for the two lists would expose a swap of beat and downbeat.
        stitched.add(c.start, std::vector<float>(c.beat_logits, 5.0F),
                     std::vector<float>(c.downbeat_logits, 7.0F));
        ASSERT_EQ(stitched.filled.size(), c.frames);
        for (std::uint64_t f = 0; f < c.frames; ++f) {
            const bool want = f >= c.first && f < c.end;
            EXPECT_EQ(stitched.filled[f], want) << f;
            // Minus infinity lies below every finite logit, so an uncovered frame cannot outrank a
            // covered one.
            EXPECT_EQ(stitched.beat[f], want ? 5.0F : -INFINITY) << f;
            EXPECT_EQ(stitched.downbeat[f], want ? 7.0F : -INFINITY) << f;
        }
    }
}

} // namespace
} // namespace tavelark::meter::chunks

/*
 * Checks the arithmetic that cuts a song into windows for the network and joins the network's
 * outputs back into one run of frames. The audio gets a lead-in of 3840 zeros and is read in steps
 * of 36164 samples. On the way back 142 inner frames of a window are kept, starting at its frame
 * 15, so joined frame t comes from window t / 142. The inputs carry their own position as their
 * value, so a shift by one sample or frame shows as a wrong number.
 */
#include "poly/frames.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace tavelark::poly::frames {
namespace {

TEST(Windows, CoverTheSongAfterTheLeadIn) {
    struct Case {
        const char* name;
        std::size_t samples;
        std::size_t want;
    };
    // The count is (samples + 3840) / 36164 rounded up, and at least 1. Four minutes give 5292000
    // + 3840 = 5295840 samples, or 146.4 hops, hence 147.
    const std::vector<Case> cases = {
        {"empty audio still gets a window of zeros", 0, 1},
        {"one sample", 1, 1},
        {"the lead-in and the song fill one hop exactly", 36164 - 3840, 1},
        {"one sample more needs a second window", 36164 - 3840 + 1, 2},
        {"two hops exactly", 2 * 36164 - 3840, 2},
        {"four minutes at 22050 Hz", 240 * 22050, 147},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windows(c.samples), c.want);
    }
}

TEST(Window, PutsTheSongAfterTheLeadInAndPadsItsEnd) {
    // Sample i of the song holds i + 1, so a zero is padding.
    std::vector<float> song(50000);
    for (std::size_t i = 0; i < song.size(); ++i) {
        song[i] = static_cast<float>(i + 1);
    }
    const std::vector<float> first = window(song, 0);
    ASSERT_EQ(first.size(), window_samples);
    EXPECT_EQ(first[3839], 0.0F);
    EXPECT_EQ(first[3840], 1.0F);
    EXPECT_EQ(first[window_samples - 1], static_cast<float>(window_samples - 3840));

    // The second window starts one hop into the padded audio, 36164 − 3840
    // samples into the song, and runs out of song after 50000.
    const std::vector<float> second = window(song, 1);
    ASSERT_EQ(second.size(), window_samples);
    EXPECT_EQ(second[0], static_cast<float>(36164 - 3840 + 1));
    // The second window opens at song index 32324, so its index 17675 is song index 49999, the
    // last sample, which holds 50000.
    const std::size_t last = 50000 - (36164 - 3840) - 1;
    EXPECT_EQ(second[last], 50000.0F);
    EXPECT_EQ(second[last + 1], 0.0F);
    EXPECT_EQ(second[window_samples - 1], 0.0F);

    const std::vector<float> empty = window({}, 0);
    EXPECT_EQ(empty, std::vector<float>(window_samples, 0.0F));
}

// Window outputs whose value at (frame, row) is window × 1000 + frame, the
// same on every row.
std::vector<std::vector<float>> numbered_windows(std::size_t count, std::size_t rows) {
    std::vector<std::vector<float>> out;
    for (std::size_t w = 0; w < count; ++w) {
        std::vector<float> values(window_frames * rows);
        for (std::size_t f = 0; f < window_frames; ++f) {
            for (std::size_t r = 0; r < rows; ++r) {
                values[f * rows + r] = static_cast<float>(w * 1000 + f);
            }
        }
        out.push_back(std::move(values));
    }
    return out;
}

TEST(Stitch, KeepsTheInnerFramesOfEachWindowUpToTheSongsLength) {
    struct Case {
        const char* name;
        std::size_t windows;
        std::size_t samples;
        std::size_t want_frames;
    };
    // The song's length allows samples × 86 / 22050 frames, rounded down, and the windows supply
    // 142 each; the smaller number wins. 60000 samples allow 234 of the 284 there are, while ten
    // seconds would allow 860 but get 284.
    const std::vector<Case> cases = {
        {"an empty song keeps nothing", 1, 0, 0},
        {"a second of audio", 1, 22050, 86},
        {"one window's worth is all 142 frames", 1, 36410, 142},
        {"the frames of two windows, cut to the song", 2, 60000, 234},
        {"a song longer than what was joined keeps all", 2, 22050 * 10, 284},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outputs = numbered_windows(c.windows, 3);
        const auto joined = stitch(outputs, 3, c.samples);
        ASSERT_TRUE(joined);
        ASSERT_EQ(joined->size(), c.want_frames * 3);
        for (std::size_t t = 0; t < c.want_frames; ++t) {
            const std::size_t w = t / kept_frames;
            // Frame 142 is the first one taken from window 1 and must hold 1015.
            const auto want = static_cast<float>(w * 1000 + 15 + t % kept_frames);
            for (std::size_t r = 0; r < 3; ++r) {
                ASSERT_EQ((*joined)[t * 3 + r], want) << "frame " << t << " row " << r;
            }
        }
    }
    EXPECT_EQ(frame_count(0), 0U);
    EXPECT_EQ(frame_count(22050 * 3 + 22049), 86U * 3 + 85U);
}

TEST(Stitch, RefusesAWindowOfAnotherSize) {
    auto outputs = numbered_windows(2, 88);
    outputs[1].pop_back();
    EXPECT_FALSE(stitch(outputs, 88, 22050 * 4));
    // This window has more values than the 86 frames of one second need, so it is refused for its
    // size and not for running out.
    EXPECT_FALSE(stitch(numbered_windows(1, 87), 88, 22050));
}

} // namespace
} // namespace tavelark::poly::frames

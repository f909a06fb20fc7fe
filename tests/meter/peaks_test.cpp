/*
 * Checks the steps that turn a tracker's logits into beat times. `pick` finds peak frames,
 * `merge_adjacent` joins neighbouring peaks, and `snap_to` moves times onto beats. The two
 * `decode` tests run the whole path and expect seconds at 50 frames per second.
 */
#include "meter/peaks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tavelark::meter::peaks {
namespace {

TEST(Peaks, PickFramesAboveZeroThatNoNeighbourWithinThreeFramesExceeds) {
    struct Case {
        const char* name;
        std::vector<float> logits;
        std::vector<std::uint64_t> want;
    };
    // A peak must be above zero, so 0.0 is none. Frames 0 and 3 compete, frames 0 and 4 do not,
    // and equal neighbours do not rule each other out.
    const std::vector<Case> cases{
        {"nothing", {}, {}},
        {"nothing above zero", {-1.0F, 0.0F, -0.5F, 0.0F}, {}},
        {"one peak", {-1.0F, 0.5F, 2.0F, 0.5F, -1.0F}, {2}},
        {"at the ends", {3.0F, -1.0F, -1.0F, -1.0F, -1.0F, 3.0F}, {0, 5}},
        {"a higher frame three away wins", {1.0F, -1.0F, -1.0F, 2.0F}, {3}},
        {"four away both count", {1.0F, -1.0F, -1.0F, -1.0F, 2.0F}, {0, 4}},
        {"a plateau is all peaks", {-1.0F, 1.0F, 1.0F, 1.0F, -1.0F}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick(c.logits), c.want);
    }
}

TEST(Peaks, MergeAdjacentComparesWithTheRunningMean) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> indices;
        std::vector<double> want;
    };
    // Frames 10 and 11 join to 10.5; frame 12 is then 1.5 away from that mean, more than 1, and
    // starts a group of its own.
    const std::vector<Case> cases{
        {"nothing", {}, {}},
        {"one", {7}, {7.0}},
        {"three in a row", {10, 11, 12}, {10.5, 12.0}},
        {"two apart", {10, 12}, {10.0, 12.0}},
        {"pairs", {1, 2, 10, 11}, {1.5, 10.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge_adjacent(c.indices), c.want);
    }
}

TEST(Peaks, DecodeTurnsAdjacentPeaksIntoBeatsInSeconds) {
    std::vector<float> beat(40, -1.0F);
    beat[10] = beat[11] = beat[12] = 1.0F;
    std::vector<float> downbeat(40, -1.0F);
    downbeat[11] = 1.0F;
    const Decoded decoded = decode(beat, downbeat);
    // The downbeat peak at frame 11 is 0.22 s. It is 0.01 s from the beat at 0.21 and 0.02 s from
    // the one at 0.24, so it lands on 0.21.
    EXPECT_EQ(decoded.beats, (std::vector<double>{10.5 / 50.0, 12.0 / 50.0}));
    EXPECT_DOUBLE_EQ(decoded.beats[0], 0.21);
    EXPECT_DOUBLE_EQ(decoded.beats[1], 0.24);
    EXPECT_EQ(decoded.downbeats, (std::vector<double>{10.5 / 50.0}));
}

TEST(Peaks, DecodeReadsOnlyAsFarAsTheShorterList) {
    std::vector<float> beat(40, -1.0F);
    // Frame 5 gives 5 / 50 = 0.1 s. Frame 30 lies past the 20 downbeat frames and must not appear.
    beat[5] = beat[30] = 1.0F;
    std::vector<float> downbeat(20, -1.0F);
    const Decoded decoded = decode(beat, downbeat);
    EXPECT_EQ(decoded.beats, (std::vector<double>{0.1}));
    EXPECT_TRUE(decoded.downbeats.empty());
}

TEST(Peaks, SnapToMovesEachTimeOntoTheNearestBeat) {
    struct Case {
        const char* name;
        std::vector<double> beats;
        std::vector<double> times;
        std::vector<double> want;
    };
    // Without beats the times come back untouched, even unsorted. Otherwise 2.9 and 3.1 both land
    // on 3.0, and 1.1 and 0.9 on 1.0, leaving two sorted times from four.
    const std::vector<Case> cases{
        {"no beats", {}, {0.3, 0.1}, {0.3, 0.1}},
        {"no times", {1.0, 2.0}, {}, {}},
        {"a single beat takes every time", {1.0}, {0.2, 1.0, 7.0}, {1.0}},
        {"halfway goes to the earlier beat", {1.0, 2.0}, {1.5}, {1.0}},
        {"past halfway goes to the later beat", {1.0, 2.0}, {1.5000001}, {2.0}},
        {"before the first and after the last", {1.0, 2.0, 3.0}, {0.1, 9.0}, {1.0, 3.0}},
        {"on a beat", {1.0, 2.0, 3.0}, {2.0}, {2.0}},
        {"duplicates collapse, sorted", {1.0, 2.0, 3.0}, {2.9, 1.1, 0.9, 3.1}, {1.0, 3.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(snap_to(c.beats, c.times), c.want);
    }
}

} // namespace
} // namespace tavelark::meter::peaks

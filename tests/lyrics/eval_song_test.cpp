// What one song's evaluation builds on: the line stamps it hands the
// aligner (the annotated line starts, shifted and moved by a jitter that is
// the same in every run), and the targets the totals are held to.

#include "lyrics/eval.hpp"
#include "lyrics/transcript.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::lyrics {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

EvalOptions moved(double shift, double jitter) {
    EvalOptions options;
    options.anchors = true;
    options.shift_s = shift;
    options.jitter_s = jitter;
    return options;
}

TEST(JitterDraw, FollowsTheHashOfTheNameAndTheLine) {
    // FNV-1a over the name and the line as eight little-endian bytes,
    // mixed and scaled by hand. Line 0 alone cannot tell the byte order;
    // the name's bytes count unsigned.
    struct Case {
        const char* song;
        std::uint64_t line;
        double want;
    };
    const Case cases[] = {
        {"song", 0, 0.7501864713514673},
        {"song", 1, 0.9509512023663717},
        {"song", 0x0102030405060708, 0.10651250188321737},
        {"", 0, 0.32858669174151434},
        {"\xc3\xa9", 3, 0.8999404074259647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.song);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(jitter_draw(c.song, c.line), c.want);
    }
    EXPECT_EQ(jitter_draw("song", 0), jitter_draw("song", 0));
    EXPECT_NE(jitter_draw("song", 1), jitter_draw("song", 0));
    EXPECT_NE(jitter_draw("songs", 0), jitter_draw("song", 0));
    // The line number's high bytes take part as well.
    EXPECT_NE(jitter_draw("song", std::uint64_t{1} << 56), jitter_draw("song", 0));
}

TEST(LineStamp, ShiftsJittersAndClampsAtZero) {
    struct Case {
        const char* name;
        double start_s;
        double shift;
        double jitter;
        double want;
    };
    const Case cases[] = {
        {"the worked example", 10.0, 0.0, 0.5, 10.250186471351467},
        {"no jitter", 10.0, 0.0, 0.0, 10.0},
        {"a negative jitter moves nothing", 10.0, 0.0, -3.0, 10.0},
        {"shifted", 10.0, 2.5, 0.0, 12.5},
        {"shifted before the song", 0.4, -1.0, 0.0, 0.0},
        {"shifted and jittered before the song", 0.1, -0.5, 0.5, 0.0},
        {"a NaN shift", 10.0, nan, 0.0, 0.0},
        {"a NaN jitter", 10.0, 0.0, nan, 0.0},
        {"an infinite shift", 10.0, inf, 0.0, inf},
        {"an infinitely early shift", 10.0, -inf, 0.0, 0.0},
        // The draw is above one half, so an infinite jitter moves late.
        {"an infinite jitter", 10.0, 0.0, inf, inf},
        {"infinite shift and jitter against each other", 10.0, -inf, inf, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line_stamp("song", 0, c.start_s, moved(c.shift, c.jitter)), c.want);
    }
}

TEST(LineStamp, StaysWithinTheJitterOfTheShiftedStart) {
    const EvalOptions options = moved(-0.25, 0.5);
    double lowest = inf;
    double highest = -inf;
    for (std::uint64_t line = 0; line < 200; ++line) {
        const double offset = line_stamp("a song", line, 30.0, options) - 29.75;
        lowest = std::fmin(lowest, offset);
        highest = std::fmax(highest, offset);
    }
    EXPECT_GE(lowest, -0.5);
    EXPECT_LE(highest, 0.5);
    // Both directions occur, well spread.
    EXPECT_LT(lowest, -0.4);
    EXPECT_GT(highest, 0.4);
}

TEST(StampLines, ReplacesEveryStampAndLeavesLinesPastTheStartsWithout) {
    Transcript transcript =
        Transcript::parse("[00:01.00]hold the line\n[00:05.00]sing it loud\nunder the sun\n");
    CorpusSong song;
    song.name = "song";
    song.line_starts = {10.0, 0.4};
    stamp_lines(transcript, song, moved(-1.0, 0.0));

    std::vector<std::optional<double>> stamps;
    for (const Line& line : transcript.lines()) {
        stamps.push_back(line.stamp_s);
    }
    const std::vector<std::optional<double>> want = {9.0, 0.0, std::nullopt};
    EXPECT_EQ(stamps, want);

    // A line stamped in the lyrics but past the line starts loses it too.
    Transcript stamped = Transcript::parse("[00:01.00]hold the line\n[00:05.00]sing it loud\n");
    CorpusSong one;
    one.name = "song";
    one.line_starts = {10.0};
    stamp_lines(stamped, one, moved(0.0, 0.5));
    ASSERT_EQ(stamped.lines().size(), 2U);
    EXPECT_EQ(stamped.lines()[0].stamp_s, std::optional<double>(10.250186471351467));
    EXPECT_EQ(stamped.lines()[1].stamp_s, std::nullopt);
}

TEST(PassesGates, WantsEveryTargetBeatenStrictly) {
    const auto totals = [](std::uint64_t songs, double aae_s, double pco_01, double pco_03) {
        Aggregate all;
        all.songs = songs;
        all.aae_s = aae_s;
        all.pco_01 = pco_01;
        all.pco_03 = pco_03;
        return all;
    };
    struct Case {
        const char* name;
        Aggregate all;
        bool want;
    };
    const Case cases[] = {
        {"well inside", totals(3, 0.25, 0.60, 0.85), true},
        {"AAE exactly at its target", totals(3, 0.3, 0.60, 0.85), false},
        {"PCO@0.1 exactly at its target", totals(3, 0.25, 0.55, 0.85), false},
        {"PCO@0.3 exactly at its target", totals(3, 0.25, 0.60, 0.8), false},
        {"no songs", totals(0, 0.0, 1.0, 1.0), false},
        {"an infinite AAE", totals(3, inf, 0.60, 0.85), false},
        {"a NaN AAE", totals(3, nan, 0.60, 0.85), false},
        {"a NaN share", totals(3, 0.25, nan, 0.85), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passes_gates(c.all), c.want);
    }
}

} // namespace
} // namespace tavelark::lyrics

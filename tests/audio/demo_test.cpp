#include "audio/demo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace tavelark::test {
namespace {

struct Case {
    std::string name;
    std::function<audio::AudioData()> render;
    std::size_t samples;
    // Where the last voice has died away: everything after is silence.
    double last_sound_s;
};

const std::vector<Case> &songs() {
    static const std::vector<Case> cases{
        // The last bass and arpeggio notes start 1.640625 s into the 34th bar
        // (61.875 s) and last 9302 samples.
        {"circuit breaker", audio::render_demo_song, 2'899'575,
         61.875 + 1.640625 + 9302.0 / 44100.0},
        // 26 bars of 60/92 × 4 s; the last held chord lasts 109291 samples.
        {"solder groove", audio::render_groove_song, 3'079'330,
         25.0 * 240.0 / 92.0 + 109291.0 / 44100.0},
    };
    return cases;
}

TEST(DemoSongs, HaveTheirExactLengthAndRate) {
    for (const auto &c : songs()) {
        SCOPED_TRACE(c.name);
        const auto song = c.render();
        EXPECT_EQ(song.samples.size(), c.samples);
        EXPECT_EQ(song.sample_rate, 44100U);
        EXPECT_EQ(song.priming, 0U);
        EXPECT_EQ(song.priming_timescale, 0U);
        EXPECT_FALSE(song.truncated);
    }
}

TEST(DemoSongs, RenderTheSameBytesEveryTime) {
    for (const auto &c : songs()) {
        SCOPED_TRACE(c.name);
        const auto a = c.render();
        const auto b = c.render();
        EXPECT_EQ(audio::wav_bytes16(a.samples, 1, a.sample_rate),
                  audio::wav_bytes16(b.samples, 1, b.sample_rate));
    }
}

TEST(DemoSongs, StayInRangeAndEndInSilence) {
    for (const auto &c : songs()) {
        SCOPED_TRACE(c.name);
        const auto song = c.render();
        const auto &x = song.samples;
        EXPECT_TRUE(std::ranges::all_of(
            x, [](float v) { return std::isfinite(v) && std::fabs(v) < 1.0F; }));
        // Every voice fades in from zero, so the song starts silent, sounds at once
        // and falls silent for good once the last voice has ended.
        EXPECT_EQ(x.front(), 0.0F);
        EXPECT_NE(x[1], 0.0F);
        const auto tail = static_cast<std::size_t>(std::ceil(c.last_sound_s * 44100.0)) + 1;
        ASSERT_LT(tail, x.size());
        EXPECT_NE(x[tail - 200], 0.0F);
        EXPECT_TRUE(std::all_of(x.begin() + static_cast<std::ptrdiff_t>(tail), x.end(),
                                [](float v) { return v == 0.0F; }));
    }
}

TEST(DemoSongs, CircuitBreakerBringsInTheDrumsAtItsThirdBar) {
    const auto song = audio::render_demo_song();
    auto peak = [&](double from_s, double to_s) {
        float p = 0.0F;
        for (auto i = static_cast<std::size_t>(from_s * 44100);
             i < static_cast<std::size_t>(to_s * 44100); ++i) {
            p = std::max(p, std::fabs(song.samples[i]));
        }
        return p;
    };
    // Bars 0 and 1 hold the bass alone; the kick of bar 2 lands at 3.75 s.
    EXPECT_LT(peak(0.0, 3.75), 0.3F);
    EXPECT_GT(peak(3.75, 3.80), 0.5F);
}

} // namespace
} // namespace tavelark::test

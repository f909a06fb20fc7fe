#include "audio/demo.hpp"

#include "audio/wav.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

struct Case {
    std::string name;
    std::function<audio::AudioData()> render;
    std::size_t samples;
    // Where the last voice has died away: everything after is silence.
    double last_sound_s;
};

const std::vector<Case>& songs() {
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
    for (const auto& c : songs()) {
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
    for (const auto& c : songs()) {
        SCOPED_TRACE(c.name);
        const auto a = c.render();
        const auto b = c.render();
        EXPECT_EQ(audio::wav_bytes16(a.samples, 1, a.sample_rate),
                  audio::wav_bytes16(b.samples, 1, b.sample_rate));
    }
}

TEST(DemoSongs, StayInRangeAndEndInSilence) {
    for (const auto& c : songs()) {
        SCOPED_TRACE(c.name);
        const auto song = c.render();
        const auto& x = song.samples;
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

TEST(DemoSongs, SoundAsScoredOverKnownStretches) {
    // 256 samples from `from`, in 16-bit steps as the WAV file stores them:
    // their sum follows pitch and phase, the sum of their sizes level and
    // envelope. The sums come from an independent rendering of both scores;
    // each sample may differ by one step (the last bit of the maths library).
    constexpr std::size_t window = 256;
    struct Stretch {
        std::string what;
        bool groove;
        std::size_t from;
        std::int64_t sum;
        std::int64_t size;
    };
    const std::vector<Stretch> stretches{
        {"first bass note alone", false, 100, 1'095'286, 1'095'286},
        {"off-beat bass note", false, 10'635, -323'070, 1'362'762},
        {"kick, hat and bass at bar 2", false, 165'395, 1'721'621, 3'065'269},
        {"off-beat hat", false, 175'720, 784'942, 1'066'736},
        {"snare on the second beat", false, 186'196, -1'700'146, 2'140'788},
        {"arpeggio while the drums rest", false, 1'359'575, 59'137, 771'199},
        {"after the last decay", false, 2'813'375, 0, 0},
        {"riff alone", true, 500, 318'797, 1'477'467},
        {"riff octave note", true, 79'392, 202'714, 1'283'058},
        {"lead over riff and drums", true, 233'086, -115'730, 913'862},
        {"snare", true, 287'708, 616'109, 1'671'173},
        {"hat at beat 3.75", true, 452'998, -142'951, 712'089},
        {"held chord without drums", true, 1'155'434, -31'965, 1'476'313},
        {"held chord under drums", true, 2'531'106, -1'617'288, 2'063'652},
    };
    const auto circuit = audio::render_demo_song();
    const auto groove = audio::render_groove_song();
    for (const auto& st : stretches) {
        SCOPED_TRACE(st.what);
        const auto& x = st.groove ? groove.samples : circuit.samples;
        ASSERT_LE(st.from + window, x.size());
        std::int64_t sum = 0;
        std::int64_t size = 0;
        for (std::size_t i = st.from; i < st.from + window; ++i) {
            const auto step = static_cast<std::int64_t>(std::trunc(x[i] * 32767.0F));
            sum += step;
            size += step < 0 ? -step : step;
        }
        EXPECT_NEAR(static_cast<double>(sum), static_cast<double>(st.sum), window);
        EXPECT_NEAR(static_cast<double>(size), static_cast<double>(st.size), window);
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

/*
 * Feeds generated frames to a pitch detector and checks the lag range it derives, the pitch,
 * clarity, level and clipping it reports, and how it picks a peak. Audio enters through detect(),
 * which the tests call repeatedly on one detector with frames of different kinds. The last test
 * goes around the audio: it places a correlation curve with set_nsdf() and runs walk_crests() on
 * it directly. Frequencies relate to lags as rate divided by lag, so 80 samples at 16000 Hz mean
 * 200 Hz.
 */
#include "audio/pitch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace tavelark::audio {
namespace {

// The default 1024 samples at 16000 Hz last 64 ms and hold about 14 periods of a 220 Hz sine. The
// rate here has to agree with the detector's, or the frequency it finds is off by their ratio.
std::vector<float> sine_frame(double hz, std::size_t n = 1024, double amplitude = 0.5,
                              double rate = 16000.0) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return out;
}

// ±level with a period of 80 samples (200 Hz): its mean square is exactly level².
std::vector<float> square_frame(float level, std::size_t n = 1024) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Both halves of a period have the same magnitude, so the mean square holds even though
        // 1024 samples end partway through a period.
        out[i] = (i / 40) % 2 == 0 ? level : -level;
    }
    return out;
}

TEST(PitchDetector, DerivesTheLagRangeFromTheSettings) {
    PitchDetector detector{PitchSettings{}};
    EXPECT_EQ(detector.min_lag(), 14u);
    EXPECT_EQ(detector.max_lag(), 247u);
    EXPECT_EQ(detector.last_lag(), 310u);
    // The curve has one value per lag from 0 to the last lag inclusive, hence 310 + 1.
    EXPECT_EQ(detector.nsdf().size(), 311u);

    // Bounds below 1 Hz, NaN, a swapped range and a zero rate stay usable.
    PitchDetector odd{PitchSettings{.sample_rate = 0, .min_hz = NAN, .max_hz = 0.5F}};
    EXPECT_EQ(odd.min_lag(), 2u);
    EXPECT_EQ(odd.max_lag(), 4u);
    EXPECT_EQ(odd.last_lag(), 7u);
    // The upper bound wins over the larger lower bound: 16000 / 1000 gives a shortest lag of 16,
    // and the longest is again two above it.
    PitchDetector swapped{PitchSettings{.min_hz = 2000.0F, .max_hz = 1000.0F}};
    EXPECT_EQ(swapped.min_lag(), 16u);
    EXPECT_EQ(swapped.max_lag(), 18u);
}

TEST(PitchDetector, SilenceAndShortFramesGiveNoPitch) {
    PitchDetector detector{PitchSettings{}};
    const auto silent = detector.detect(std::vector<float>(1024, 0.0F));
    EXPECT_FALSE(silent.pitched);
    EXPECT_FALSE(silent.frequency);
    EXPECT_EQ(silent.clarity, 0.0F);
    // The logarithm of zero power is minus infinity, so silence, like an empty frame, reads as a
    // floor of -120 dB.
    EXPECT_EQ(silent.level_db, -120.0F);
    EXPECT_FALSE(silent.clipped);

    const auto empty = detector.detect({});
    EXPECT_EQ(empty.level_db, -120.0F);
    EXPECT_FALSE(empty.pitched);

    // 619 samples are one short of twice the longest lag: no pitch, but the
    // level and the clipping are still measured.
    auto shorter = sine_frame(220.0, 619, 1.0);
    // The sampled sine need not land exactly on its crest, so one sample is put at full scale to
    // make the clipping certain. A full-scale sine has a mean square of 0.5, which is the -3 dB
    // expected below.
    shorter[3] = 1.0F;
    const auto reading = detector.detect(shorter);
    EXPECT_FALSE(reading.pitched);
    EXPECT_EQ(reading.clarity, 0.0F);
    EXPECT_NEAR(reading.level_db, -3.0F, 0.1F);
    EXPECT_TRUE(reading.clipped);
    EXPECT_TRUE(detector.detect(sine_frame(220.0, 620)).pitched);
}

TEST(PitchDetector, FindsTheFundamentalOfSines) {
    struct Case {
        const char* name;
        double hz;
        float want_hz;
        float tolerance_hz;
    };
    // The tolerance grows with the frequency because one lag covers more Hertz when the period is
    // short: near 1000 Hz, lags 16 and 17 are about 59 Hz apart, near 70 Hz neighbouring lags
    // differ by about 0.3 Hz.
    const Case cases[] = {
        {"220 Hz, period 72.7 lags", 220.0, 220.0F, 0.5F},
        {"low edge", 70.0, 70.0F, 0.2F},
        {"high edge", 1000.0, 1000.0F, 15.0F},
        // The period of 13.3 lags is below the shortest lag of 14: the key
        // maximum near lag 27 is chosen.
        {"1200 Hz folds to its half", 1200.0, 600.0F, 10.0F},
    };
    PitchDetector detector{PitchSettings{}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reading = detector.detect(sine_frame(c.hz));
        ASSERT_TRUE(reading.pitched);
        ASSERT_TRUE(reading.frequency);
        EXPECT_NEAR(*reading.frequency, c.want_hz, c.tolerance_hz);
        EXPECT_GT(reading.clarity, 0.9F);
        // An amplitude of 0.5 has a mean square of 0.125, and 10 × log10(0.125) is -9.03 dB.
        EXPECT_NEAR(reading.level_db, -9.03F, 0.1F);
    }
}

TEST(PitchDetector, GatesOnLevelWithTheBoundaryIncluded) {
    PitchDetector detector{PitchSettings{}};
    const auto at_gate = static_cast<float>(std::pow(10.0, -45.0 / 20.0));
    const auto reading = detector.detect(square_frame(at_gate));
    // The level must come out at exactly the gate, or the next check would no longer test the
    // boundary. That is why a square wave is used, whose mean square does not depend on where the
    // samples fall.
    ASSERT_EQ(reading.level_db, -45.0F);
    EXPECT_TRUE(reading.pitched);
    ASSERT_TRUE(reading.frequency);
    EXPECT_NEAR(*reading.frequency, 200.0F, 1.0F);

    const auto below = static_cast<float>(std::pow(10.0, -45.01 / 20.0));
    const auto quiet = detector.detect(square_frame(below));
    EXPECT_LT(quiet.level_db, -45.0F);
    EXPECT_FALSE(quiet.pitched);
    // Below the gate the clarity is reported as 0, although the wave is as periodic as the one
    // that passed.
    EXPECT_EQ(quiet.clarity, 0.0F);
}

TEST(PitchDetector, MarksClippingAtTheLastThousandth) {
    PitchDetector detector{PitchSettings{}};
    auto frame = sine_frame(220.0, 1024, 0.5);
    frame[100] = 0.9989F;
    EXPECT_FALSE(detector.detect(frame).clipped);
    // The negative value shows that the magnitude counts, and that 0.999 itself already marks
    // clipping while 0.9989 above does not.
    frame[100] = -0.999F;
    EXPECT_TRUE(detector.detect(frame).clipped);
}

TEST(PitchDetector, ReportsTheClarityOfAnUnclearFrameWithoutAPitch) {
    // A sine under white-ish noise: clarity falls with the noise. Find noise
    // levels around the 0.6 limit and check both sides keep their clarity.
    PitchDetector detector{PitchSettings{}};
    // A fixed seed and unsigned arithmetic, which wraps at 32 bits, give the same noise on each
    // run.
    std::uint32_t state = 12345;
    std::vector<float> noise(1024);
    for (float& v : noise) {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly; dividing by 2^24 and subtracting
        // 0.5 gives values from -0.5 up to just below 0.5.
        v = static_cast<float>(state >> 8) / 16777216.0F - 0.5F;
    }
    bool saw_unclear = false;
    bool saw_clear = false;
    for (double mix = 0.0; mix <= 3.0; mix += 0.05) {
        auto frame = sine_frame(220.0, 1024, 0.3);
        for (std::size_t i = 0; i < frame.size(); ++i) {
            frame[i] += static_cast<float>(mix * 0.3) * noise[i];
        }
        const auto reading = detector.detect(frame);
        // A clarity of exactly 0 sets neither flag, so a reading without any peak cannot stand in
        // for an unclear one.
        if (reading.clarity > 0.0F && reading.clarity < 0.6F) {
            saw_unclear = true;
            EXPECT_FALSE(reading.pitched) << reading.clarity;
        } else if (reading.clarity >= 0.6F) {
            saw_clear = true;
            EXPECT_TRUE(reading.pitched) << reading.clarity;
        }
    }
    // Without these two checks the loop could pass without ever having reached one side of the
    // limit.
    EXPECT_TRUE(saw_unclear);
    EXPECT_TRUE(saw_clear);

    PitchSettings strict;
    // A limit that the clean sine does not reach, so the pitch is refused while the clarity is
    // still reported.
    strict.min_clarity = 1.5F;
    PitchDetector never{strict};
    const auto reading = never.detect(sine_frame(220.0));
    EXPECT_FALSE(reading.pitched);
    EXPECT_GT(reading.clarity, 0.9F);
}

TEST(PitchDetector, WalksKeyMaximaWithinTheLagRange) {
    // Lags 0..7 with the range 2..4 (rate 0, bounds forced to 1 Hz).
    PitchDetector detector{PitchSettings{.sample_rate = 0, .min_hz = 0.0F, .max_hz = 0.0F}};
    ASSERT_EQ(detector.min_lag(), 2u);
    ASSERT_EQ(detector.max_lag(), 4u);
    using Crest = std::optional<std::pair<std::size_t, float>>;
    struct Case {
        const char* name;
        std::vector<float> nsdf;
        float threshold;
        Crest best;
        Crest first;
    };
    // Each list holds the curve at lags 0 to 7. A region is a positive run, ended by a zero or
    // negative value, and the run that starts at lag 0 never counts. With peaks of 0.5 at lag 2
    // and 0.9 at lag 4, Best gives lag 4, while First gives lag 2 at a threshold of 0.4 and lag 4
    // at 0.6.
    const Case cases[] = {
        {"all positive: only the run at lag 0", {1, 1, 1, 1, 1, 1, 1, 1}, 0.0F, {}, {}},
        {"one region", {1, -1, 0.5F, 0.8F, -1, -1, -1, -1}, 0.0F, {{3, 0.8F}}, {{3, 0.8F}}},
        {"earliest of equal values",
         {1, 0, 0.7F, 0.7F, 0, 0, 0, 0},
         0.0F,
         {{2, 0.7F}},
         {{2, 0.7F}}},
        {"first reaching the threshold",
         {1, -1, 0.5F, -1, 0.9F, -1, 0, 0},
         0.4F,
         {{4, 0.9F}},
         {{2, 0.5F}}},
        {"threshold passes over the first",
         {1, -1, 0.5F, -1, 0.9F, -1, 0, 0},
         0.6F,
         {{4, 0.9F}},
         {{4, 0.9F}}},
        {"peak past the longest lag passed over", {1, -1, -1, -1, -1, 0.9F, -1, 0}, 0.0F, {}, {}},
        {"peak below the shortest lag passed over",
         {0, 0.5F, -1, -1, -1, -1, -1, -1},
         0.0F,
         {},
         {}},
        {"region open at the last lag abandoned",
         {1, -1, -1, 0.2F, 0.4F, 0.5F, 0.6F, 0.7F},
         0.0F,
         {},
         {}},
        {"region spilling out of range keeps its peak's lag",
         {1, 0, 0.2F, 0.3F, 0.9F, 0.5F, 0, 0},
         0.0F,
         {{4, 0.9F}},
         {{4, 0.9F}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detector.set_nsdf(c.nsdf);
        EXPECT_EQ(detector.walk_crests(PitchDetector::CrestMode::Best, c.threshold), c.best);
        EXPECT_EQ(detector.walk_crests(PitchDetector::CrestMode::First, c.threshold), c.first);
    }
}

} // namespace
} // namespace tavelark::audio

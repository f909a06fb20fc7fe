/*
 * Tests the sample-rate converter and the halving of decoded songs. A slow direct evaluation of
 * the filter supplies the expected samples for many rate pairs, while other tests check
 * properties: output length, unity gain, a passed tone and a stopped one. The halving tests call
 * the same operation on a kept song and on one given up by move, and require equal results. Inputs
 * come from a seeded generator, so a failing index can be reproduced.
 */
#include "audio/resample.hpp"

#include "audio/decode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

namespace tavelark::test {
namespace {

using audio::resample;

/// The conversion evaluated tap by tap as the format of the converter
/// states it: a sine and a cosine per tap, no table.
std::vector<float> reference(const std::vector<float>& x, std::uint32_t from, std::uint32_t to) {
    // Input samples per output sample: 44100 to 16000 gives 2.75625, so 5 inputs give 5 / 2.75625
    // = 1.81, rounded to 2 outputs. Both rates must be non-zero here, since each ends up as a
    // divisor.
    const double ratio = static_cast<double>(from) / to;
    const auto n = static_cast<std::size_t>(std::round(static_cast<double>(x.size()) / ratio));
    // Cutoff in cycles per input sample, at 0.9 of the lower of the two Nyquist limits. For 44100
    // to 16000 it is 7200 / 44100 = 0.163; when upsampling it stays at 0.45.
    const double fc = std::min(from, to) * 0.9 * 0.5 / from;
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = ratio * static_cast<double>(i);
        const auto c = static_cast<long long>(std::floor(t));
        double sum = 0.0;
        double norm = 0.0;
        // The 65 taps surround floor(t), so d lies above -33 and at most at 32. The window divides
        // by 33, which keeps each tap strictly inside its zero points.
        for (long long j = c - 32; j <= c + 32; ++j) {
            // Taps off either end are left out of both sums, so the division by norm below still
            // yields a weighted mean near the ends.
            if (j < 0 || j >= static_cast<long long>(x.size())) {
                continue;
            }
            const double d = static_cast<double>(j) - t;
            // The sinc is 0/0 at its centre; its limit there is 2 * fc.
            double w = std::abs(d) < 1e-9
                           ? 2 * fc
                           : std::sin(2 * std::numbers::pi * fc * d) / (std::numbers::pi * d);
            w *= 0.5 + 0.5 * std::cos(std::numbers::pi * d / 33.0);
            sum += w * x[static_cast<std::size_t>(j)];
            norm += w;
        }
        y[i] = std::abs(norm) > 1e-12 ? static_cast<float>(sum / norm) : 0.0f;
    }
    return y;
}

// The same seed gives the same samples within one build, but the standard leaves the
// distribution's algorithm open. Expected values are therefore computed from the noise, never
// stored as constants.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) {
        v = dist(random);
    }
    return x;
}

TEST(Resample, GivesTheStatedLengths) {
    struct Case {
        std::size_t in;
        std::uint32_t from;
        std::uint32_t to;
        std::size_t want;
    };
    // A zero rate on either side must give an empty result rather than a division by zero, and
    // empty input stays empty.
    const std::vector<Case> cases{
        {44100, 44100, 22050, 22050},
        {44100, 22050, 44100, 88200},
        {3, 3, 2, 2},
        {5, 44100, 16000, 2}, // 1.81 rounds to 2
        {7, 2, 1, 4},         // 3.5 rounds away from zero
        {10, 44100, 44100, 10},
        {0, 44100, 16000, 0},
        {10, 0, 16000, 0},
        {10, 44100, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " samples " << c.from << " -> " << c.to);
        EXPECT_EQ(resample(noise(c.in, 1), c.from, c.to).size(), c.want);
    }
}

TEST(Resample, EqualRatesCopy) {
    const auto x = noise(1000, 2);
    // The comparison is exact: equal rates must bypass the filter, whose cutoff at 0.9 of Nyquist
    // would alter the noise.
    EXPECT_EQ(resample(x, 48000, 48000), x);
}

TEST(Resample, KeepsAConstantAtEveryIndex) {
    // The ends are checked too, so a converter that treated samples beyond the input as zero
    // without rescaling would fail at index 0.
    const std::vector<float> x(5000, 0.625f);
    for (auto [from, to] : {std::pair{44100u, 16000u}, {16000u, 44100u}, {48000u, 44100u}}) {
        SCOPED_TRACE(testing::Message() << from << " -> " << to);
        const auto y = resample(x, from, to);
        ASSERT_FALSE(y.empty());
        for (std::size_t i = 0; i < y.size(); ++i) {
            ASSERT_NEAR(y[i], 0.625f, 1e-6f) << "at " << i;
        }
    }
}

// The phase table must give what the tap-by-tap form gives, to within the
// rounding of the 32-bit result, for reducible, irreducible and integer
// ratios, including the outputs near both ends.
TEST(Resample, TableMatchesTheDirectForm) {
    const auto x = noise(20000, 3);
    // Reduced, these are 441:160, 160:147, 2:1, 1:2, 80:441 and 3:2, while 44101:16000 and
    // 44100:44099 share no factor and need as many distinct phases as the target rate.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> rates{
        {44100, 16000}, {48000, 44100}, {44100, 22050}, {22050, 44100},
        {8000, 44100},  {44101, 16000}, {44100, 44099}, {3, 2},
    };
    for (auto [from, to] : rates) {
        SCOPED_TRACE(testing::Message() << from << " -> " << to);
        const auto want = reference(x, from, to);
        const auto got = resample(x, from, to);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // About 2.4e-7 for values up to 1. The floor of 1.0 keeps the tolerance absolute for
            // small samples, where cancelling taps make relative accuracy meaningless.
            const float tolerance =
                2.0f * std::numeric_limits<float>::epsilon() * std::max(1.0f, std::fabs(want[i]));
            ASSERT_NEAR(got[i], want[i], tolerance) << "at " << i;
        }
    }
}

TEST(Resample, PassesLowToneAndStopsHighTone) {
    auto tone = [](double hz, std::uint32_t rate, std::size_t n) {
        std::vector<float> x(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = static_cast<float>(
                std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
        }
        return x;
    };
    auto rms = [](const std::vector<float>& y) {
        double s = 0;
        // Away from the ends.
        for (std::size_t i = 100; i + 100 < y.size(); ++i) {
            s += double{y[i]} * y[i];
        }
        return std::sqrt(s / static_cast<double>(y.size() - 200));
    };
    // A unit sine has an RMS of sqrt(0.5), and 1 kHz is far below the 7.2 kHz cutoff. The 12 kHz
    // tone exceeds the new 8 kHz Nyquist limit and would fold to 4 kHz if it were not filtered
    // out.
    EXPECT_NEAR(rms(resample(tone(1000, 44100, 44100), 44100, 16000)), std::sqrt(0.5), 0.01);
    EXPECT_LT(rms(resample(tone(12000, 44100, 44100), 44100, 16000)), 0.01);
}

TEST(DownsampleHalf, LeavesShortOrLowRateSongsAlone) {
    struct Case {
        std::size_t n;
        std::uint32_t rate;
        std::size_t want_n;
        std::uint32_t want_rate;
    };
    // The cases sit on both sides of the limits: 64 samples and 32000 Hz are halved, 63 samples
    // and 31999 Hz are not. An odd count rounds down, 101 to 50.
    const std::vector<Case> cases{
        {63, 48000, 63, 48000},   {64, 48000, 32, 24000},  {1000, 22050, 1000, 22050},
        {100, 31999, 100, 31999}, {100, 44100, 50, 22050}, {101, 32000, 50, 16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " at " << c.rate);
        audio::AudioData a;
        a.samples = noise(c.n, 4);
        a.sample_rate = c.rate;
        a.priming = 2112;
        a.priming_timescale = 48000;
        a.truncated = true;
        const auto h = a.downsample_half();
        EXPECT_EQ(h.samples.size(), c.want_n);
        EXPECT_EQ(h.sample_rate, c.want_rate);
        // The priming is counted in its own timescale, so halving the sample rate must not rescale
        // either number.
        EXPECT_EQ(h.priming, 2112u);
        EXPECT_EQ(h.priming_timescale, 48000u);
        EXPECT_TRUE(h.truncated);
        if (c.want_n == c.n) {
            EXPECT_EQ(h.samples, a.samples);
        }
        // Halving a song given up filters in place; the result is the same.
        audio::AudioData given_up = a;
        const auto m = std::move(given_up).downsample_half();
        // Exact equality catches in-place filtering that reads inputs it has already overwritten:
        // output 10 is centred on input 20, and its taps reach back to input 5.
        EXPECT_EQ(m.samples, h.samples);
        EXPECT_EQ(m.sample_rate, h.sample_rate);
        EXPECT_EQ(m.priming, 2112u);
        EXPECT_EQ(m.priming_timescale, 48000u);
        EXPECT_TRUE(m.truncated);
    }
}

TEST(DownsampleHalf, ImpulseShowsTheHalfBandFilter) {
    audio::AudioData a;
    a.sample_rate = 44100;
    a.samples.assign(100, 0.0f);
    // The index must be even to coincide with an output's centre; an impulse at an odd index would
    // show the non-zero side taps instead.
    a.samples[40] = 1.0f;
    const auto h = std::move(a).downsample_half();
    // Output 20 is centred on input 40: the centre tap, 0.5 over the taps'
    // sum. The other outputs meet the impulse only at even offsets from the
    // centre, where a half-band filter is zero.
    float total = 0.0f;
    for (int k = -15; k <= 15; ++k) {
        const float pi = std::numbers::pi_v<float>;
        const auto c = static_cast<float>(k);
        // sin(k * pi / 2) / (k * pi) is 0/0 at k = 0, where the limit is 0.5. The window reaches
        // zero at k = 16, hence taps from -15 to 15.
        float tap = k == 0 ? 0.5f : std::sin(c * pi / 2) / (c * pi);
        total += tap * (0.5f + 0.5f * std::cos(c * pi / 16));
    }
    EXPECT_FLOAT_EQ(h.samples[20], 0.5f / total);
    for (std::size_t i = 0; i < h.samples.size(); ++i) {
        if (i != 20) {
            EXPECT_NEAR(h.samples[i], 0.0f, 1e-7f) << "at " << i;
        }
    }
    // A constant passes at unity gain away from the ends.
    audio::AudioData flat;
    flat.sample_rate = 48000;
    flat.samples.assign(200, 0.5f);
    const auto f = flat.downsample_half();
    // Output 50 is centred on input 100 and uses inputs 85 to 115, all present. Output 0 lacks its
    // 15 earlier taps and is not rescaled for them, unlike the output of resample.
    EXPECT_NEAR(f.samples[50], 0.5f, 1e-6f);
    EXPECT_LT(f.samples[0], 0.5f); // taps off the start are left out
}

} // namespace
} // namespace tavelark::test

#include "audio/loudness.hpp"

#include "audio/decode.hpp"
#include "signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace tavelark::audio {
namespace {

using test::Segment;
using test::sine;
using test::stepped_sine;

using Planes = std::vector<std::vector<float>>;

Planes stereo(const std::vector<float>& plane) {
    return {plane, plane};
}

// `plane` with raised-cosine fades of `frames` at both ends, so that it
// starts and ends without a step out of silence.
std::vector<float> faded(std::vector<float> plane, std::size_t frames) {
    const std::size_t n = std::min(frames, plane.size() / 2);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / static_cast<double>(n);
        const double g = 0.5 - 0.5 * std::cos(std::numbers::pi * x);
        plane[i] = static_cast<float>(plane[i] * g);
        plane[plane.size() - 1 - i] = static_cast<float>(plane[plane.size() - 1 - i] * g);
    }
    return plane;
}

// EBU Tech 3341 minimum requirements for integrated loudness: stereo 1 kHz
// sines at stated peak levels and level sequences that exercise both gates.
// The filter is designed for the song's own rate, so 44.1 kHz must hold the
// same tolerance as 48 kHz.
TEST(Loudness, MeetsTheIntegratedLoudnessCasesOfTech3341) {
    struct Case {
        std::string name;
        std::vector<Segment> segments;
        double want_lufs;
    };
    const std::vector<Case> cases{
        {"case 1: -23 dBFS", {{-23, 20}}, -23.0},
        {"case 2: -33 dBFS", {{-33, 20}}, -33.0},
        {"case 3: relative gate", {{-36, 10}, {-23, 60}, {-36, 10}}, -23.0},
        {"case 4: both gates", {{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}, -23.0},
        {"case 5: level steps", {{-26, 20}, {-20, 20.1}, {-26, 20}}, -23.0},
    };
    for (const unsigned rate : {48000U, 44100U}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " at " + std::to_string(rate) + " Hz");
            const Measurement m = measure_planes(stereo(stepped_sine(c.segments, rate)), rate);
            ASSERT_TRUE(m.integrated_lufs.has_value());
            EXPECT_NEAR(*m.integrated_lufs, c.want_lufs, 0.1);
        }
    }
}

// EBU Tech 3342 loudness range cases 1 to 4 (tolerance +-1 LU).
TEST(Loudness, MeetsTheLoudnessRangeCasesOfTech3342) {
    struct Case {
        std::string name;
        std::vector<Segment> segments;
        double want_lu;
    };
    const std::vector<Case> cases{
        {"case 1", {{-20, 20}, {-30, 20}}, 10.0},
        {"case 2", {{-20, 20}, {-15, 20}}, 5.0},
        {"case 3", {{-40, 20}, {-20, 20}}, 20.0},
        {"case 4", {{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}}, 15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Measurement m = measure_planes(stereo(stepped_sine(c.segments, 48000)), 48000);
        ASSERT_TRUE(m.loudness_range_lu.has_value());
        EXPECT_NEAR(*m.loudness_range_lu, c.want_lu, 1.0);
    }
}

// EBU Tech 3341 true-peak cases 15 to 19 (48 kHz sines at fractions of the
// sample rate, phased so that the crests fall between samples), and a few
// more sines of that kind; each reading must lie within +0.2 / -0.4 dB of
// the crest. The interpolation runs at the song's own rate, which these
// 48 kHz signals share with the document's.
TEST(Loudness, MeetsTheTruePeakCasesOfTech3341) {
    using std::numbers::pi;
    struct Case {
        std::string name;
        double hz;
        double peak_dbfs;
        double phase;
    };
    const double root2_db = 20.0 * std::log10(std::sqrt(2.0));
    const std::vector<Case> cases{
        {"case 15: fs/4, 0 deg", 12000.0, -6.0, 0.0},
        {"case 16: fs/4, 45 deg", 12000.0, -6.0, pi / 4.0},
        {"case 17: fs/6, 60 deg", 8000.0, -6.0, pi / 3.0},
        {"case 18: fs/8, 67.5 deg", 6000.0, -6.0, 3.0 * pi / 8.0},
        // Samples at full scale, crests 3 dB above them.
        {"case 19: fs/4, 45 deg, samples at 0 dBFS", 12000.0, root2_db, pi / 4.0},
        {"576 Hz", 576.0, -6.0, 0.0},
        {"1152 Hz", 1152.0, -6.0, pi / 4.0},
        {"4800 Hz, crest midway", 4800.0, -6.0, pi / 10.0},
        {"11520 Hz", 11520.0, -6.0, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plane = faded(sine(c.hz, c.peak_dbfs, 1.0, 48000, c.phase), 480);
        const Measurement m = measure_planes(stereo(plane), 48000);
        EXPECT_LE(m.true_peak_dbtp, c.peak_dbfs + 0.2);
        EXPECT_GE(m.true_peak_dbtp, c.peak_dbfs - 0.4);
        EXPECT_LE(m.sample_peak_dbfs, m.true_peak_dbtp);
    }
}

// The interpolation leaves out the taps beyond the ends of a plane, as if
// silence lay before and after it. A sine that starts at 92 % of its crest
// is then a step out of silence, whose band-limited reconstruction
// overshoots the crest: case 18 without its fade-in reads about 0.7 dB
// above its crest (0.5 dB past the tolerance), at the first sample. The
// compliance cases above are therefore faded in and out over 10 ms.
TEST(Loudness, ReadsTheStepOutOfSilenceAtAnAbruptStart) {
    const auto abrupt = sine(6000.0, -6.0, 0.1, 48000, 3.0 * std::numbers::pi / 8.0);
    const float whole = true_peak_of(abrupt);
    const float inner = true_peak_of(std::span(abrupt).subspan(1));
    EXPECT_GT(20.0 * std::log10(whole), -6.0 + 0.5);
    EXPECT_GT(whole, inner);
    // Past the start the same sine reads its crest within the tolerance.
    const float middle = true_peak_of(faded(abrupt, 480));
    EXPECT_NEAR(20.0 * std::log10(middle), -6.0, 0.2);
}

TEST(Loudness, ReadsAFullScaleSquareWaveAboveItsSamplePeak) {
    std::vector<float> square(48000);
    for (std::size_t i = 0; i < square.size(); ++i) {
        square[i] = (i / 50) % 2 == 0 ? 1.0F : -1.0F;
    }
    const Measurement m = measure_planes(Planes{square}, 48000);
    EXPECT_DOUBLE_EQ(m.sample_peak_dbfs, 0.0);
    EXPECT_NEAR(m.true_peak_dbtp, 2.0, 0.3);
}

TEST(Loudness, ExpressesTooLittleAudioInTheRecord) {
    struct Case {
        std::string name;
        Planes planes;
        bool has_integrated;
        bool has_range;
        double duration_s;
        double sounding_s;
        double sample_peak_dbfs;
    };
    const auto loud = sine(1000, -10, 0.3, 48000);
    const auto two_s = sine(1000, -10, 2.0, 48000);
    const double peak_db = -10.0;
    const std::vector<Case> cases{
        {"no planes", {}, false, false, 0.0, 0.0, -120.0},
        {"an empty plane", {{}}, false, false, 0.0, 0.0, -120.0},
        {"digital silence", {std::vector<float>(96000, 0.0F)}, false, false, 2.0, 2.0, -120.0},
        {"under 0.4 s", {loud}, false, false, 0.3, 0.3, peak_db},
        {"between 0.4 and 3 s", {two_s}, true, false, 2.0, 2.0, peak_db},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Measurement m = measure_planes(c.planes, 48000);
        EXPECT_EQ(m.integrated_lufs.has_value(), c.has_integrated);
        EXPECT_EQ(m.loudness_range_lu.has_value(), c.has_range);
        EXPECT_NEAR(m.duration_s, c.duration_s, 1e-9);
        ASSERT_TRUE(m.sounding_s.has_value());
        EXPECT_NEAR(*m.sounding_s, c.sounding_s, 1e-3);
        EXPECT_NEAR(m.sample_peak_dbfs, c.sample_peak_dbfs, 0.01);
        if (c.sample_peak_dbfs == -120.0) {
            EXPECT_EQ(m.true_peak_dbtp, -120.0);
        }
    }
}

TEST(Loudness, SoundingTimeEndsAtTheLastSampleAboveMinus60Dbfs) {
    auto plane = sine(440, -20, 5.0, 48000);
    plane.resize(6 * 48000, 0.0005F); // a last second below 0.001
    const Measurement m =
        measure_planes(Planes{plane, std::vector<float>(plane.size(), 0.0F)}, 48000);
    EXPECT_DOUBLE_EQ(m.duration_s, 6.0);
    ASSERT_TRUE(m.sounding_s.has_value());
    EXPECT_NEAR(*m.sounding_s, 5.0, 0.001);
    EXPECT_LE(*m.sounding_s, 5.0);
}

// Every channel counts with weight 1.0: the same signal in two channels is
// 3.01 LU louder than in one. BS.1770 would weight the surround channels of
// a 5.1 file by 1.41; this measurement deliberately does not, so six equal
// channels read 10*log10(6) above one.
TEST(Loudness, WeightsEveryChannelOne) {
    const auto plane = sine(1000, -20, 10.0, 48000);
    const auto one = measure_planes(Planes{plane}, 48000);
    const auto two = measure_planes(stereo(plane), 48000);
    const auto six = measure_planes(Planes(6, plane), 48000);
    ASSERT_TRUE(one.integrated_lufs && two.integrated_lufs && six.integrated_lufs);
    EXPECT_NEAR(*two.integrated_lufs - *one.integrated_lufs, 3.0103, 1e-3);
    EXPECT_NEAR(*six.integrated_lufs - *one.integrated_lufs, 10.0 * std::log10(6.0), 1e-3);
}

TEST(Loudness, UsesTheShortestChannelForBlocksButEverySampleForPeaks) {
    auto longer = sine(1000, -20, 4.0, 48000);
    const auto shorter = sine(1000, -20, 3.0, 48000);
    longer.back() = 0.9F; // beyond the shorter channel's end
    const Measurement m = measure_planes(Planes{longer, shorter}, 48000);
    EXPECT_DOUBLE_EQ(m.duration_s, 3.0);
    EXPECT_NEAR(m.sample_peak_dbfs, 20.0 * std::log10(0.9), 1e-5);
    EXPECT_GE(m.true_peak_dbtp, m.sample_peak_dbfs);
    ASSERT_TRUE(m.integrated_lufs.has_value());
    EXPECT_NEAR(*m.integrated_lufs, -20.0, 0.1); // stereo -20 dBFS sine
    // Each plane is weighted on its own, whatever its partner's length.
    const Planes weighted{k_weight(longer, 48000), k_weight(shorter, 48000)};
    EXPECT_EQ(m.integrated_lufs, gated_loudness(block_powers(weighted, 19200, 4800)));
    const Planes three{shorter, longer, shorter};
    const Planes three_weighted{k_weight(shorter, 48000), k_weight(longer, 48000),
                                k_weight(shorter, 48000)};
    EXPECT_EQ(measure_planes(three, 48000).integrated_lufs,
              gated_loudness(block_powers(three_weighted, 19200, 4800)));
}

// A decoded song is split into its channel planes; an interleaved stereo
// song measures as its two planes do.
TEST(Loudness, MeasuresADecodedSongByItsPlanes) {
    const auto left = sine(1000, -20, 3.0, 44100);
    const auto right = sine(1000, -26, 3.0, 44100);
    Channels song{.samples = {}, .channels = 2, .sample_rate = 44100, .truncated = false};
    for (std::size_t i = 0; i < left.size(); ++i) {
        song.samples.push_back(left[i]);
        song.samples.push_back(right[i]);
    }
    EXPECT_EQ(measure(song), measure_planes(Planes{left, right}, 44100));
    // Three channels and a frame cut short read as the planes they split into.
    Channels three{.samples = {}, .channels = 3, .sample_rate = 44100, .truncated = false};
    for (std::size_t i = 0; i < left.size(); ++i) {
        three.samples.insert(three.samples.end(), {right[i], left[i], 0.5F * left[i]});
    }
    three.samples.push_back(0.9F);
    EXPECT_EQ(measure(three),
              measure_planes(Planes{three.plane(0), three.plane(1), three.plane(2)}, 44100));
    const Channels none{.samples = {}, .channels = 0, .sample_rate = 44100, .truncated = false};
    const Measurement empty = measure(none);
    EXPECT_FALSE(empty.integrated_lufs.has_value());
    EXPECT_EQ(empty.duration_s, 0.0);
    EXPECT_EQ(empty.true_peak_dbtp, -120.0);
}

// The 48 kHz design must reproduce the coefficients BS.1770 tabulates;
// the impulse response's first samples are built from them.
TEST(KWeight, MatchesThePublishedCoefficientsAt48kHz) {
    const double b0 = 1.53512485958697, b1 = -2.69169618940638, b2 = 1.19839281085285;
    const double a1 = -1.69065929318241, a2 = 0.73248077421585;
    const double ha1 = -1.99004745483398, ha2 = 0.99007225036621;
    std::vector<double> shelf(4), want(4);
    const double x[4] = {1, 0, 0, 0};
    for (int n = 0; n < 4; ++n) {
        const auto at = [](const std::vector<double>& v, int i) { return i < 0 ? 0.0 : v[i]; };
        const auto xa = [&x](int i) { return i < 0 ? 0.0 : x[i]; };
        shelf[n] = b0 * xa(n) + b1 * xa(n - 1) + b2 * xa(n - 2) - a1 * at(shelf, n - 1) -
                   a2 * at(shelf, n - 2);
        want[n] = shelf[n] - 2 * at(shelf, n - 1) + at(shelf, n - 2) - ha1 * at(want, n - 1) -
                  ha2 * at(want, n - 2);
    }
    const std::vector<float> impulse{1.0F, 0.0F, 0.0F, 0.0F};
    const auto got = k_weight(impulse, 48000);
    ASSERT_EQ(got.size(), 4U);
    for (std::size_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        EXPECT_NEAR(got[n], want[n], 1e-6);
    }
    EXPECT_TRUE(k_weight({}, 48000).empty());
}

TEST(KWeight, PassesOneKilohertzWithAboutPlus0691dBAndCutsTheLowEnd) {
    for (const unsigned rate : {22050U, 44100U, 48000U, 96000U}) {
        SCOPED_TRACE(rate);
        const auto tone = sine(1000, 0, 2.0, rate);
        const auto low = sine(20, 0, 2.0, rate);
        const auto rms_db = [](const std::vector<float>& v) {
            double s = 0;
            for (std::size_t i = v.size() / 2; i < v.size(); ++i) {
                s += static_cast<double>(v[i]) * v[i];
            }
            return 10 * std::log10(s / static_cast<double>(v.size() - v.size() / 2));
        };
        EXPECT_NEAR(rms_db(k_weight(tone, rate)) - rms_db(tone), 0.691, 0.05);
        EXPECT_LT(rms_db(k_weight(low, rate)) - rms_db(low), -10.0);
    }
}

TEST(BlockPowers, SumsTheChannelsMeanSquaresOverTheShortestPlane) {
    const Planes planes{{1, 1, 2, 2, 3, 3, 9}, {0, 0, 1, 1, 0, 0}};
    const auto powers = block_powers(planes, 2, 2);
    ASSERT_EQ(powers.size(), 3U);
    EXPECT_DOUBLE_EQ(powers[0], 1.0);
    EXPECT_DOUBLE_EQ(powers[1], 5.0);
    EXPECT_DOUBLE_EQ(powers[2], 9.0);

    const auto overlapped = block_powers(planes, 4, 1); // starts 0, 1, 2
    ASSERT_EQ(overlapped.size(), 3U);
    EXPECT_DOUBLE_EQ(overlapped[0], (1 + 1 + 4 + 4) / 4.0 + 0.5);
    EXPECT_DOUBLE_EQ(overlapped[1], (1 + 4 + 4 + 9) / 4.0 + 0.5);
    EXPECT_DOUBLE_EQ(overlapped[2], (4 + 4 + 9 + 9) / 4.0 + 0.5);

    EXPECT_TRUE(block_powers({}, 2, 2).empty());
    EXPECT_TRUE(block_powers(planes, 7, 1).empty());  // longer than the shorter plane
    EXPECT_EQ(block_powers(planes, 0, 0).size(), 6U); // treated as 1 and 1
}

double power_at(double lufs) {
    return std::pow(10.0, (lufs + 0.691) / 10.0);
}

TEST(GatedLoudness, GatesAtMinus70AndTenBelowTheMean) {
    EXPECT_FALSE(gated_loudness({}).has_value());
    const double at_gate = power_at(-70.0);
    EXPECT_FALSE(gated_loudness(std::vector{at_gate * (1 - 1e-9)}).has_value());
    const auto above = gated_loudness(std::vector{at_gate * (1 + 1e-6)});
    ASSERT_TRUE(above.has_value());
    EXPECT_NEAR(*above, -70.0, 1e-4);
    // The quiet block is more than 10 LU below the mean and leaves; NaN
    // counts as the floor and is gated out.
    const auto gated = gated_loudness(std::vector{power_at(-20), power_at(-40), std::nan("")});
    ASSERT_TRUE(gated.has_value());
    EXPECT_NEAR(*gated, -20.0, 1e-9);
}

TEST(LoudnessRange, TakesTheLargerMinusTheSmallerOfTwoBlocks) {
    const auto two = loudness_range(std::vector{power_at(-18), power_at(-25)});
    ASSERT_TRUE(two.has_value());
    EXPECT_NEAR(*two, 7.0, 1e-9);
    // The -50 block falls under the relative gate (20 LU below the mean),
    // leaving only one block.
    EXPECT_FALSE(loudness_range(std::vector{power_at(-20), power_at(-50)}).has_value());
    EXPECT_FALSE(loudness_range(std::vector{power_at(-20)}).has_value());
}

TEST(TruePeak, IsNeverBelowTheSamplePeakAndSkipsNan) {
    EXPECT_EQ(true_peak_of({}), 0.0F);
    const std::vector<float> impulse{0, 0, 0, 0.5F, 0, 0, 0};
    EXPECT_GE(true_peak_of(impulse), 0.5F);
    const std::vector<float> with_nan{0.25F, std::nanf(""), -0.75F, 0.0F};
    const float peak = true_peak_of(with_nan);
    EXPECT_FALSE(std::isnan(peak));
    EXPECT_GE(peak, 0.75F);
}

} // namespace
} // namespace tavelark::audio

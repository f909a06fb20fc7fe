/*
 * Checks the measurements behind a song's quality verdict and the rules that turn them into
 * issues. Noise with a known upper edge is built by an inverse FFT and given to
 * bandwidth_cutoff(), whose answer is passed on to judge(). clipping_share() and judge() are then
 * tested on their own with tables of cases. Last, assess() takes decoded audio and must reach the
 * same facts as the single functions do on the mixdown.
 */
#include "audio/quality.hpp"

#include "audio/decode.hpp"
#include "signals.hpp"

#include <fftw3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tavelark::audio {
namespace {

// White noise with nothing above `cutoff_hz`: random phases on every bin
// below the cut-off of one long inverse transform, scaled to about -15 dBFS.
std::vector<float> low_passed_noise(double cutoff_hz, unsigned rate, unsigned seed) {
    constexpr int n = 1 << 18;
    // A real signal of n samples is described by n/2 + 1 complex bins, since the other half would
    // mirror them.
    std::vector<fftwf_complex> spectrum(n / 2 + 1);
    std::vector<float> out(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> phase(0.0F, 2.0F * std::numbers::pi_v<float>);
    // At 44100 Hz one bin is about 0.17 Hz wide, so the edge of the noise is far sharper than the
    // 500 Hz allowed in the test.
    const double bin_hz = static_cast<double>(rate) / n;
    for (int k = 0; k <= n / 2; ++k) {
        // Bin 0 is left out because it would add a constant offset to the noise.
        const bool pass = k > 0 && k * bin_hz < cutoff_hz;
        // A phase is drawn even for blocked bins, so the same seed gives bin k the same phase
        // whatever the cut-off is.
        const float p = phase(rng);
        spectrum[k][0] = pass ? std::cos(p) : 0.0F;
        spectrum[k][1] = pass ? std::sin(p) : 0.0F;
    }
    // FFTW_ESTIMATE plans without touching the arrays; the measuring modes would overwrite the
    // spectrum filled in above.
    fftwf_plan plan = fftwf_plan_dft_c2r_1d(n, spectrum.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    double energy = 0;
    for (const float x : out) {
        energy += static_cast<double>(x) * x;
    }
    // FFTW does not normalise its transforms, so the level is measured and corrected. An RMS of
    // 0.18 is 20 × log10(0.18), about -14.9 dB.
    const auto scale = static_cast<float>(0.18 / std::sqrt(energy / n));
    for (float& x : out) {
        x *= scale;
    }
    return out;
}

// The spectrum's end is found up to one band (about 500 Hz) below the true
// edge: the band's mean in dB drops by 20 dB as soon as a few bins of
// silence enter it. The result is judged by the bandwidth rule.
TEST(BandwidthCutoff, FindsWhereLowPassedNoiseEnds) {
    struct Case {
        double cutoff_hz;
        unsigned rate;
        std::optional<Verdict> severity; // of the bandwidth issue
    };
    // At 19000 Hz an edge must still be found, but it is high enough that judge() raises no issue.
    const std::vector<Case> cases{
        {11000, 44100, Verdict::Poor},
        {16000, 44100, Verdict::Fair},
        {19000, 44100, std::nullopt},
        {16000, 48000, Verdict::Fair},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cutoff_hz) + " Hz at " + std::to_string(c.rate));
        const auto noise = low_passed_noise(c.cutoff_hz, c.rate, 7);
        const auto found = bandwidth_cutoff(noise, c.rate);
        ASSERT_TRUE(found.has_value());
        EXPECT_LE(*found, c.cutoff_hz);
        EXPECT_GE(*found, c.cutoff_hz - 500.0);
        // The other arguments are harmless values: lossless, no bitrate, no clipping or offset, a
        // true peak of -3 and two channels. An issue can therefore only come from the bandwidth.
        const auto j = judge(c.rate, false, std::nullopt, found, 0.0, -3.0, 0.0, 2);
        if (c.severity) {
            ASSERT_EQ(j.issues.size(), 1U);
            EXPECT_EQ(j.issues[0].severity, *c.severity);
            // The text is built from the measured edge, not from the nominal cut-off, because the
            // two may differ by up to 500 Hz.
            EXPECT_EQ(j.issues[0].what,
                      fmt::format("spectrum ends at {:.1f} kHz (a low-bitrate encode somewhere "
                                  "in its past)",
                                  *found / 1000.0));
        } else {
            EXPECT_TRUE(j.issues.empty());
        }
    }
}

TEST(BandwidthCutoff, FindsNoEdgeInFullBandNoiseOrShortInput) {
    // A cut-off of 30000 Hz lies above half the rate, 22050 Hz, so no bin but the constant one is
    // blocked.
    EXPECT_FALSE(bandwidth_cutoff(low_passed_noise(30000, 44100, 3), 44100).has_value());
    EXPECT_FALSE(bandwidth_cutoff(std::vector<float>(4095, 0.1F), 44100).has_value());
    // Silence has a flat floor: no cliff.
    EXPECT_FALSE(bandwidth_cutoff(std::vector<float>(44100, 0.0F), 44100).has_value());
    // A lone 1 kHz tone is below the 8 kHz start: everything searched is flat.
    EXPECT_FALSE(bandwidth_cutoff(test::sine(1000, -6, 1, 44100), 44100).has_value());
}

TEST(ClippingShare, CountsRunsOfThreeOrMoreInInterleavedOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<float> samples;
        double want;
    };
    // The share is the samples in long enough runs divided by all samples. In the NaN case the two
    // before it are too short a run, and the four after it give 4 / 8 = 0.5. The sign does not
    // matter, so 1, -1, 1 is one run, and empty input gives 0 instead of 0 / 0.
    const std::vector<Case> cases{
        {"empty", {}, 0.0},
        {"two full-scale samples", {0, 1, -1, 0, 0, 0}, 0.0},
        {"three in a row", {0, 1, -1, 1, 0, 0}, 0.5},
        {"a run at the end", {0, 0, 0.999F, 0.9995F, -1}, 0.6},
        {"just under the level", {0.9989F, 0.9989F, 0.9989F, 0}, 0.0},
        {"NaN ends a run", {1, 1, nan, 1, 1, 1, 1, 0}, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(clipping_share(c.samples), c.want);
    }
}

TEST(Judge, AppliesTheRuleTable) {
    const double nan = std::nan("");
    struct Case {
        // The default values describe a song without issues, so a row names only what departs from
        // that. Designated initialisers must follow the order of declaration, so moving a field
        // here means reordering the rows.
        std::string name;
        std::uint32_t rate = 44100;
        bool lossy = false;
        std::optional<std::uint32_t> kbps = std::nullopt;
        std::optional<double> bandwidth = std::nullopt;
        double clipping = 0.0;
        double true_peak = -1.0;
        double dc = 0.0;
        std::size_t channels = 2;
        Verdict verdict = Verdict::Good;
        std::vector<Issue> issues = {};
    };
    using enum Verdict;
    // Several rows sit on a limit: 160 kbps raises nothing, a clipping of 0.001 is still Fair and
    // 0.0001 raises nothing. An issue can have the severity Good, as a true peak of +0.4 does, and
    // then it is listed without lowering the verdict. NaN must fall through each rule.
    const std::vector<Case> cases{
        {.name = "clean 48 kHz", .rate = 48000, .kbps = 1536},
        {.name = "32 kHz",
         .rate = 32000,
         .verdict = Fair,
         .issues = {{Fair, "sample rate 32.0 kHz"}}},
        {.name = "22.05 kHz",
         .rate = 22050,
         .verdict = Poor,
         .issues = {{Poor, "sample rate 22.1 kHz"}}},
        {.name = "128 kbps mp3",
         .lossy = true,
         .kbps = 128,
         .verdict = Fair,
         .issues = {{Fair, "128 kbps"}}},
        {.name = "320 kbps mp3", .lossy = true, .kbps = 320},
        {.name = "160 kbps mp3", .lossy = true, .kbps = 160},
        {.name = "64 kbps aac",
         .lossy = true,
         .kbps = 64,
         .verdict = Poor,
         .issues = {{Poor, "64 kbps"}}},
        {.name = "lossless at a low bitrate", .kbps = 64},
        {.name = "lossy without a bitrate", .lossy = true},
        {.name = "bandwidth 17 kHz", .bandwidth = 17000.0},
        {.name = "bandwidth 15 kHz",
         .bandwidth = 15000.0,
         .verdict = Fair,
         .issues = {{Fair,
                     "spectrum ends at 15.0 kHz (a low-bitrate encode somewhere in its past)"}}},
        {.name = "heavy clipping",
         .clipping = 0.0025,
         .verdict = Poor,
         .issues = {{Poor, "clipped (0.25 % of the samples)"}}},
        {.name = "some clipping",
         .clipping = 0.0005,
         .verdict = Fair,
         .issues = {{Fair, "some clipping (0.050 % of the samples)"}}},
        {.name = "clipping at 0.001",
         .clipping = 0.001,
         .verdict = Fair,
         .issues = {{Fair, "some clipping (0.100 % of the samples)"}}},
        {.name = "clipping at 0.0001", .clipping = 0.0001},
        {.name = "true peak +0.4", .true_peak = 0.4, .issues = {{Good, "true peak +0.4 dBTP"}}},
        {.name = "true peak +1.5",
         .true_peak = 1.5,
         .verdict = Fair,
         .issues = {{Fair, "true peak +1.5 dBTP (inter-sample overs)"}}},
        {.name = "true peak 0", .true_peak = 0.0},
        {.name = "DC offset 0.03",
         .dc = 0.03,
         .verdict = Fair,
         .issues = {{Fair, "DC offset +3.0 %"}}},
        {.name = "DC offset -0.025",
         .dc = -0.025,
         .verdict = Fair,
         .issues = {{Fair, "DC offset -2.5 %"}}},
        {.name = "mono", .channels = 1, .issues = {{Good, "mono"}}},
        {.name = "NaN facts raise nothing",
         .bandwidth = nan,
         .clipping = nan,
         .true_peak = nan,
         .dc = nan},
        {.name = "poor before fair before good, stable",
         .rate = 32000,
         .lossy = true,
         .kbps = 64,
         .clipping = 0.5,
         .true_peak = 0.5,
         .dc = 0.05,
         .channels = 1,
         .verdict = Poor,
         .issues = {{Poor, "64 kbps"},
                    {Poor, "clipped (50.00 % of the samples)"},
                    {Fair, "sample rate 32.0 kHz"},
                    {Fair, "DC offset +5.0 %"},
                    {Good, "true peak +0.5 dBTP"},
                    {Good, "mono"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Judgement j =
            judge(c.rate, c.lossy, c.kbps, c.bandwidth, c.clipping, c.true_peak, c.dc, c.channels);
        EXPECT_EQ(j.verdict, c.verdict);
        // The order counts too. In the last row both Poor issues come first, and within one
        // severity the rules keep their own order: bitrate before clipping, sample rate before DC
        // offset.
        EXPECT_EQ(j.issues, c.issues);
    }
}

// Whole-song facts on generated audio: DC offset from the mono mixdown,
// clipping over the interleaved samples, the bitrate from the file size.
TEST(Assess, MeasuresTheFactsOfADecodedSong) {
    // 1000 Hz at 48000 Hz repeats after 48 samples, so two seconds hold whole periods whose sum is
    // practically zero. The mean is then just the offset added below.
    const auto tone = test::sine(1000, -6, 2.0, 48000);
    Channels stereo{.samples = {}, .channels = 2, .sample_rate = 48000, .truncated = false};
    for (const float x : tone) {
        stereo.samples.push_back(x + 0.03F); // a DC offset of +3 %
        stereo.samples.push_back(x + 0.03F);
    }
    // 2 s of 48 kHz 16-bit stereo is 384000 bytes: 1536 kbps.
    const Quality q = assess(stereo, 384000, false, -5.0);
    EXPECT_EQ(q.sample_rate, 48000U);
    EXPECT_EQ(q.channels, 2U);
    EXPECT_EQ(q.bitrate_kbps, 1536U);
    EXPECT_FALSE(q.lossy);
    EXPECT_NEAR(q.dc_offset, 0.03, 1e-6);
    EXPECT_EQ(q.clipping_share, 0.0);
    EXPECT_EQ(q.verdict, Verdict::Fair);
    EXPECT_EQ(q.issues, (std::vector<Issue>{{Verdict::Fair, "DC offset +3.0 %"}}));

    // Every sample at full scale: one run over the whole song.
    Channels clipped = stereo;
    // Frame f occupies samples 2f and 2f + 1 of the interleaved data.
    for (std::size_t f = 0; f < tone.size(); ++f) {
        clipped.samples[2 * f] = 1.0F;
        clipped.samples[2 * f + 1] = 1.0F;
    }
    const Quality all = assess(clipped, 384000, true, 0.0);
    EXPECT_DOUBLE_EQ(all.clipping_share, 1.0);
    EXPECT_EQ(all.verdict, Verdict::Poor);

    const Channels empty{.samples = {}, .channels = 1, .sample_rate = 44100, .truncated = false};
    const Quality none = assess(empty, 1000, true, -120.0);
    // Without samples there is no duration to divide the file size by, so the bitrate is absent.
    // The offset is 0 rather than the NaN that 0 / 0 would give.
    EXPECT_FALSE(none.bitrate_kbps.has_value());
    EXPECT_FALSE(none.bandwidth_hz.has_value());
    EXPECT_EQ(none.dc_offset, 0.0);
    EXPECT_EQ(none.issues, (std::vector<Issue>{{Verdict::Good, "mono"}}));
}

// The whole-song facts read the mixdown in place; they must be exactly what
// the mixdown itself gives, for any channel count and a trailing part frame.
TEST(Assess, ReadsTheMixdownAsTheMixdownReadsItself) {
    // The channels differ in frequency, level and offset, so reading the wrong channel or losing
    // step between frames would change the results.
    const auto low = test::sine(1000, -12, 1.0, 44100);
    const auto mid = test::sine(5000, -18, 1.0, 44100);
    const auto high = test::sine(9000, -24, 1.0, 44100);
    Channels three{.samples = {}, .channels = 3, .sample_rate = 44100, .truncated = false};
    for (std::size_t i = 0; i < low.size(); ++i) {
        three.samples.push_back(low[i] + 0.01F);
        three.samples.push_back(mid[i]);
        three.samples.push_back(high[i] - 0.002F);
    }
    // One sample beyond the last whole frame of three, which assess() must treat just as mono()
    // does.
    three.samples.push_back(0.5F); // a frame cut short
    const std::vector<float> mono = three.mono();
    const std::optional<double> cutoff = bandwidth_cutoff(mono, 44100);
    ASSERT_TRUE(cutoff.has_value()) << "nothing sounds above 9 kHz, so the spectrum must end";
    // Summed in double, in the order of the samples, because the comparison at the end is exact
    // and another order could round differently.
    double sum = 0.0;
    for (const float x : mono) {
        sum += static_cast<double>(x);
    }
    const Quality q = assess(three, 1000000, false, -10.0);
    EXPECT_EQ(q.bandwidth_hz, cutoff);
    EXPECT_EQ(q.dc_offset, sum / static_cast<double>(mono.size()));
}

TEST(IsLossy, ReadsTheExtensionOfTheFileName) {
    struct Case {
        std::string path;
        bool want;
    };
    // Case is ignored and only the last extension of the file name counts, so "song.mp3.wav" is
    // not lossy. A name that is only ".mp3" has no extension, and a directory's name is not looked
    // at.
    const std::vector<Case> cases{
        {"song.mp3", true},      {"a/b/Song.M4A", true}, {"x.aac", true}, {"x.ogg", true},
        {"x.oga", true},         {"x.wma", true},        {"x.mp4", true}, {"x.OPUS", true},
        {"song.flac", false},    {"song.wav", false},    {"song", false}, {".mp3", false},
        {"song.mp3.wav", false}, {"dir.mp3/..", false},  {"", false},     {"song.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_lossy(c.path), c.want);
    }
}

TEST(Verdict, ReadsBackTheNamesItWrites) {
    for (const Verdict v : {Verdict::Good, Verdict::Fair, Verdict::Poor}) {
        EXPECT_EQ(verdict_from_name(verdict_name(v)), v);
    }
    // The names are case-sensitive, so "Good" is not the name written for Verdict::Good.
    EXPECT_FALSE(verdict_from_name("Good").has_value());
    // The order of the enumerators carries meaning: a worse verdict compares greater.
    EXPECT_LT(Verdict::Good, Verdict::Fair);
    EXPECT_LT(Verdict::Fair, Verdict::Poor);
}

} // namespace
} // namespace tavelark::audio

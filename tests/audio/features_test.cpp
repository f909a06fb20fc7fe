/*
 * Checks how audio samples become a feature set and how its twelve-bin chroma becomes a musical
 * key. Most tests feed synthetic signals with known answers to measure(), then pass the resulting
 * chroma to estimate_key(). The helpers behind it, note_bands(), onset_rate() and beat_strength(),
 * are also called directly with small inputs whose results can be worked out by hand. measure()
 * and estimate_key() return a value that may be empty, so each test asserts that it holds
 * something before reading it. The tests share no mutable state and can run in any order.
 */
#include "audio/features.hpp"

#include "support/synth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace tavelark::audio::features {
namespace {

// With frames of 4096 samples this rate makes a bin 44100 / 4096 = 10.77 Hz wide, which several
// expected values below rest on.
constexpr std::uint32_t rate = 44100;

// On a tie max_element gives the first, so an all-zero chroma would report class 0. Check the sum
// as well where that matters.
std::size_t loudest_class(const Features& f) {
    return static_cast<std::size_t>(std::ranges::max_element(f.chroma) - f.chroma.begin());
}

float chroma_sum(const Features& f) {
    return std::accumulate(f.chroma.begin(), f.chroma.end(), 0.0F);
}

// Frames are 4096 samples long and start 2048 apart, so two need 4096 + 2048 = 6144 samples; 6143
// is one short.
TEST(FeaturesMeasure, NeedsTwoWholeFramesAndARate) {
    EXPECT_FALSE(measure(std::vector<float>(6143, 0.5F), rate));
    EXPECT_FALSE(measure(std::vector<float>(10000, 0.5F), 0));
    EXPECT_FALSE(measure({}, rate));

    // The first 2048 samples silent, the rest at one level: frames at 0 and
    // 2048 have the levels sqrt(1/2) and 1, so their mean over the loudest is
    // (sqrt(1/2) + 1) / 2. A third frame, or frames placed elsewhere, would
    // give another energy.
    std::vector<float> samples(6144, 0.25F);
    std::fill_n(samples.begin(), 2048, 0.0F);
    const auto f = measure(samples, rate);
    ASSERT_TRUE(f);
    EXPECT_NEAR(f->energy, (std::sqrt(0.5) + 1.0) / 2.0, 1e-6);
}

// Silence is long enough to measure, so the result is present but zero. The exact comparisons also
// catch a NaN from dividing by a zero total, since NaN equals nothing.
TEST(FeaturesMeasure, SilenceGivesZerosAndNoKey) {
    const auto f = measure(test::synth::silence(1.0, rate), rate);
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::ranges::all_of(f->chroma, [](float v) { return v == 0.0F; }));
    for (const float v : {f->energy, f->bass_energy, f->mid_energy, f->high_energy,
                          f->spectral_centroid_hz, f->onset_density, f->beat_strength}) {
        EXPECT_EQ(v, 0.0F);
    }
    EXPECT_FALSE(estimate_key(f->chroma));
}

TEST(FeaturesMeasure, ATonePutsItsWeightInItsBandAndItsPitchClass) {
    struct Case {
        const char* name;
        double hz;
        // A pointer to member lets one loop check a different band for each tone.
        float Features::*band;
        // Counted in semitones from C, so A is 9. A value of 12 or more, here 99, turns the chroma
        // checks off for that tone.
        std::size_t pitch_class;
    };
    const Case cases[] = {
        {"A4", 440.0, &Features::mid_energy, 9},
        {"200 Hz", 200.0, &Features::bass_energy, 99},
        {"5 kHz", 5000.0, &Features::high_energy, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = measure(test::synth::sine(c.hz, 2.0, rate), rate);
        ASSERT_TRUE(f);
        EXPECT_GT((*f).*c.band, 0.98F);
        EXPECT_NEAR(f->bass_energy + f->mid_energy + f->high_energy, 1.0F, 1e-5F);
        EXPECT_GT(f->energy, 0.99F);
        // The tolerance of 5 Hz is just under half a bin, so the centroid has to find the tone
        // more finely than the nearest bin would.
        EXPECT_NEAR(f->spectral_centroid_hz, c.hz, 5.0);
        if (c.pitch_class < 12) {
            EXPECT_EQ(loudest_class(*f), c.pitch_class);
            EXPECT_NEAR(chroma_sum(*f), 1.0F, 1e-5F);
        }
        // A steady tone has no onsets after its first frame.
        EXPECT_EQ(f->onset_density, 0.0F);
    }
}

TEST(FeaturesMeasure, AConstantSignalIsAllBassAtTheFirstBin) {
    // A centroid at bin 1 shows that bin 0 carries no weight: counting the constant part there
    // would pull the result towards 0 Hz. Energy is relative to the loudest frame, so equal frames
    // give exactly 1 although the samples are only 0.5.
    const auto f = measure(std::vector<float>(rate, 0.5F), rate);
    ASSERT_TRUE(f);
    EXPECT_NEAR(f->bass_energy, 1.0F, 1e-4F);
    EXPECT_NEAR(f->spectral_centroid_hz, 44100.0 / 4096.0, 0.1);
    EXPECT_EQ(f->energy, 1.0F);
    EXPECT_EQ(f->onset_density, 0.0F);
}

TEST(FeaturesMeasure, AClickTrainIsBusyAndPulsed) {
    // 120 clicks a minute are two a second, and the density bounds lie evenly around that.
    const auto f = measure(test::synth::click_track(120.0, 4.0, rate), rate);
    ASSERT_TRUE(f);
    EXPECT_GT(f->onset_density, 1.5F);
    EXPECT_LT(f->onset_density, 2.5F);
    EXPECT_GT(f->beat_strength, 0.3F);
    EXPECT_LE(f->beat_strength, 1.0F);
}

TEST(FeaturesMeasure, ANanSampleShowsAsValuesThatAreNotFinite) {
    std::vector<float> samples = test::synth::sine(440.0, 1.0, rate);
    // Sample 10000 falls into two overlapping frames, those starting at 6144 and 8192. measure()
    // still returns a value, so callers must test the fields for NaN themselves.
    samples[10000] = std::numeric_limits<float>::quiet_NaN();
    const auto f = measure(samples, rate);
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::isnan(f->energy));
    EXPECT_TRUE(std::isnan(f->mid_energy));
    EXPECT_TRUE(std::isnan(f->spectral_centroid_hz));
    // The chroma's sum is not above 0: all zeros, and no key from them.
    EXPECT_TRUE(std::ranges::all_of(f->chroma, [](float v) { return v == 0.0F; }));
    EXPECT_FALSE(estimate_key(f->chroma));
    EXPECT_TRUE(std::isfinite(f->onset_density));
    EXPECT_TRUE(std::isfinite(f->beat_strength));
}

TEST(FeaturesNoteBands, HighRatesDropTheBandsNoBinFallsInto) {
    const auto at_44k = note_bands(44100);
    EXPECT_EQ(at_44k.size(), 42U); // G3 to C7, every one with a bin
    const auto at_96k = note_bands(96000);
    ASSERT_LT(at_96k.size(), at_44k.size());
    ASSERT_FALSE(at_96k.empty());
    for (const NoteBand& band : at_96k) {
        // Both ends of a band are inclusive, so lo_bin equal to hi_bin means one bin. Bin 0 is
        // left out, and 2048 is the last bin of a 4096-sample frame.
        EXPECT_LE(band.lo_bin, band.hi_bin);
        EXPECT_GE(band.lo_bin, 1U);
        EXPECT_LE(band.hi_bin, 2048U);
    }
    // G3 (196 Hz) lies between bins 8 and 9 at 23.4 Hz a bin: its quarter
    // tone (190.4 to 201.7 Hz) holds neither.
    EXPECT_NE(at_96k.front().pitch_class, 7);
    // At 10.77 Hz a bin, G3's quarter tone of 190.4 to 201.7 Hz spans 17.7 to 18.7 bins, which
    // leaves only bin 18.
    EXPECT_EQ(at_44k.front(), (NoteBand{18, 18, 7}));

    // A4 keeps a band at this rate: bin 19 lies at 445.3 Hz, within a quarter tone of 440 Hz.
    const auto f = measure(test::synth::sine(440.0, 1.0, 96000), 96000);
    ASSERT_TRUE(f);
    EXPECT_EQ(loudest_class(*f), 9U);
    EXPECT_NEAR(chroma_sum(*f), 1.0F, 1e-5F);
}

TEST(FeaturesOnsetRate, TooLittleFluxOrNoHopGivesZero) {
    const std::vector<float> flux{0.0F, 5.0F, 0.0F, 5.0F, 0.0F};
    EXPECT_EQ(onset_rate(std::span(flux).first(2), 0.1), 0.0F);
    EXPECT_EQ(onset_rate(flux, 0.0), 0.0F);
    EXPECT_EQ(onset_rate(flux, std::numeric_limits<double>::quiet_NaN()), 0.0F);
    // Peaks at frames 1 and 3: 2 peaks over 5 frames of 0.1 s.
    EXPECT_FLOAT_EQ(onset_rate(flux, 0.1), 4.0F);
}

TEST(FeaturesBeatStrength, NeedsEightFramesAndAVaryingFlux) {
    EXPECT_EQ(beat_strength(std::vector<float>(7, 1.0F), 0.05), 0.0F);
    EXPECT_EQ(beat_strength(std::vector<float>(40, 1.0F), 0.05), 0.0F);
    EXPECT_EQ(beat_strength(std::vector<float>(40, 1.0F), -0.05), 0.0F);
    // A pulse every 10 frames of 50 ms: a 0.5 s period, inside the lags.
    std::vector<float> pulses(40, 0.0F);
    // Ones land on frames 0, 10, 20 and 30. Lags of 0.3 s to 1 s are 6 to 20 frames here, so the
    // period of 10 is among them.
    for (std::size_t i = 0; i < pulses.size(); i += 10) {
        pulses[i] = 1.0F;
    }
    const float pulsed = beat_strength(pulses, 0.05);
    EXPECT_GT(pulsed, 0.5F);
    EXPECT_LE(pulsed, 1.0F);
    // Lags of 0.3 s to 1 s at a hop of 2 s: none.
    EXPECT_EQ(beat_strength(pulses, 2.0), 0.0F);
}

// The Pearson correlation of `chroma` with `profile` turned to `tonic`.
double pearson(const std::array<float, 12>& chroma, const std::array<double, 12>& profile,
               int tonic) {
    double xm = 0;
    double pm = 0;
    for (int k = 0; k < 12; ++k) {
        xm += chroma[k] / 12.0;
        // Turning a profile only reorders its values, so its mean holds for every tonic.
        pm += profile[k] / 12.0;
    }
    double sxy = 0;
    double sxx = 0;
    double syy = 0;
    for (int k = 0; k < 12; ++k) {
        const double x = chroma[k] - xm;
        // Adding 12 keeps the index from going negative: for tonic 4 and k = 1 it is (1 - 4 + 12)
        // % 12 = 9.
        const double p = profile[(k - tonic + 12) % 12] - pm;
        sxy += x * p;
        sxx += x * x;
        syy += p * p;
    }
    // Both inputs must vary, or this divides by zero.
    return sxy / std::sqrt(sxx * syy);
}

TEST(FeaturesEstimateKey, TheMajorProfileIsCMajorByItsGapToTheNextKey) {
    std::array<float, 12> chroma{};
    for (std::size_t k = 0; k < 12; ++k) {
        chroma[k] = static_cast<float>(major_profile[k]);
    }
    // Starts below -1, the lowest possible correlation, so the first candidate always replaces it.
    double second = -2.0;
    for (int tonic = 0; tonic < 12; ++tonic) {
        // C major itself is skipped because it correlates at 1 with its own profile; the runner-up
        // comes from the other 23 keys. Confidence is the winner's score less that runner-up's.
        if (tonic > 0) {
            second = std::max(second, pearson(chroma, major_profile, tonic));
        }
        second = std::max(second, pearson(chroma, minor_profile, tonic));
    }
    const auto key = estimate_key(chroma);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->tonic, 0);
    EXPECT_EQ(key->mode, Mode::Major);
    EXPECT_NEAR(key->confidence, 1.0 - second, 1e-6);
    EXPECT_GT(key->confidence, 0.0F);
}

TEST(FeaturesEstimateKey, RotatingTheChromaTurnsTheKey) {
    std::array<float, 12> chroma{};
    for (std::size_t k = 0; k < 12; ++k) {
        // Moves the profile's tonic from index 0 to index 4, which is E.
        chroma[(k + 4) % 12] = static_cast<float>(minor_profile[k]); // E minor
    }
    const auto key = estimate_key(chroma);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->tonic, 4);
    EXPECT_EQ(key->mode, Mode::Minor);
}

TEST(FeaturesEstimateKey, AnExactTieKeepsTheEarlierCandidate) {
    // The same pattern twice, six semitones apart: every key scores exactly
    // as the key a tritone away.
    const std::array<float, 12> chroma{0.2F, 0.0F, 0.1F, 0.0F, 0.05F, 0.02F,
                                       0.2F, 0.0F, 0.1F, 0.0F, 0.05F, 0.02F};
    const auto key = estimate_key(chroma);
    ASSERT_TRUE(key);
    // Tonics t and t + 6 score the same, so the winner must come from the lower half, and the gap
    // to its equal is exactly 0.
    EXPECT_LT(key->tonic, 6);
    EXPECT_EQ(key->confidence, 0.0F);
}

// Each row defeats the estimate differently. The flat chroma has no variation to correlate, while
// the negative one does vary and is refused all the same.
TEST(FeaturesEstimateKey, NoBasisGivesNoKey) {
    struct Case {
        const char* name;
        std::array<float, 12> chroma;
    };
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"zeros", {}},
        {"flat", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"negative sum", {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"infinite", {inf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"nan", {nan, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(estimate_key(c.chroma));
    }
}

TEST(FeaturesEstimateKey, ACadenceInGMajorIsGMajorOrItsRelativeMinor) {
    // I–IV–V–I in G: G, C, D and G major chords, a bar each at 120 BPM.
    std::vector<float> song;
    double at = 0.0;
    // The roots are MIDI note numbers: 55 is G3, 60 is C4 and 62 is D4. A four-beat bar at 120 BPM
    // lasts 2 s, hence the step of `at`.
    for (const int root : {55, 60, 62, 55}) {
        test::synth::add_chord_bar(song, rate, 120.0, at, root, false);
        at += 2.0;
    }
    const auto f = measure(song, rate);
    ASSERT_TRUE(f);
    const auto key = estimate_key(f->chroma);
    ASSERT_TRUE(key);
    // G major and E minor share the same seven notes, so the chroma alone separates them only by
    // how the weight is spread, and either answer passes.
    const bool g_major = key->tonic == 7 && key->mode == Mode::Major;
    const bool e_minor = key->tonic == 4 && key->mode == Mode::Minor;
    EXPECT_TRUE(g_major || e_minor)
        << int(key->tonic) << (key->mode == Mode::Major ? " major" : " minor");
}

} // namespace
} // namespace tavelark::audio::features

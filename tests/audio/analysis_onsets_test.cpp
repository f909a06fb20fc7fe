/*
 * Checks how attacks in a signal become onsets: overlapping frames are compared to give flux
 * curves, and peaks of the flux that rise above a local median become onsets with a time, strength
 * and brightness. Most tests synthesise audio with attacks at known times and run the whole
 * analysis. The peak picking and the median are also tested directly on short hand-written curves,
 * where thresholds can be worked out by hand. The frame constants must agree with the default
 * settings, because expected times and frame numbers are computed from them.
 */
#include "audio/analysis/median.hpp"
#include "audio/analysis/onsets.hpp"
#include "support/synth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavelark::audio::analysis {
namespace {

constexpr std::uint32_t rate = 22050;
constexpr double frame_s = 256.0 / 22050.0;
// This is the frame length less one hop, 1024 - 256 = 768 samples. It makes a frame's time the
// start of its newest hop, where an attack first enters: frame 40 covers samples 10240 to 11263
// and is timed at 11008.
constexpr double offset_s = 768.0 / 22050.0;

// An empty curve also passes, so the length has to be checked separately. A NaN counts as
// non-zero.
bool all_zero(const std::vector<float>& curve) {
    return std::ranges::all_of(curve, [](float v) { return v == 0.0F; });
}

TEST(AnalyzeOnsets, TooShortInputGivesEmptyCurvesButFrameTiming) {
    // Flux needs two frames to compare, which takes 1024 + 256 = 1280 samples. With 1279 there is
    // one whole frame, and the curves are still expected to be empty.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{1279}}) {
        SCOPED_TRACE(count);
        const std::vector<float> samples(count, 0.3F);
        const FluxAnalysis fa = analyze_onsets(samples, rate, OnsetSettings{});
        EXPECT_TRUE(fa.flux.empty());
        EXPECT_TRUE(fa.low_flux.empty());
        EXPECT_TRUE(fa.brightness.empty());
        EXPECT_TRUE(fa.onsets.empty());
        EXPECT_DOUBLE_EQ(fa.frame_s, frame_s);
        EXPECT_DOUBLE_EQ(fa.offset_s, offset_s);
    }
}

TEST(AnalyzeOnsets, OffsetIsZeroWhenTheFrameIsShorterThanTheHop) {
    OnsetSettings settings;
    // Here 128 - 256 would be negative, so the offset must stop at 0. Validation refuses such a
    // hop, but this call does not go through validate().
    settings.fft_size = 128;
    settings.hop = 256;
    const FluxAnalysis fa = analyze_onsets(std::vector<float>(100), rate, settings);
    EXPECT_EQ(fa.offset_s, 0.0);
}

TEST(AnalyzeOnsets, TwoFramesHaveNoOnsetEvenWithAnAttack) {
    // The two frames cover samples 0 to 1023 and 256 to 1279, so a click at 1100 is seen by the
    // second alone. Its flux rises, but the last frame has no right neighbour and cannot be a
    // peak.
    std::vector<float> samples(1280, 0.0F);
    test::synth::add_click(samples, rate, 1100.0 / rate);
    const FluxAnalysis fa = analyze_onsets(samples, rate, OnsetSettings{});
    ASSERT_EQ(fa.flux.size(), 2U);
    EXPECT_EQ(fa.flux[0], 0.0F);
    EXPECT_GT(fa.flux[1], 0.0F);
    EXPECT_TRUE(fa.onsets.empty());
}

TEST(AnalyzeOnsets, SilenceAndConstantSignalsHaveNoFluxAndNoOnsets) {
    struct Case {
        const char* name;
        float level;
        bool bright;
    };
    // A constant signal has the same spectrum in each frame, hence no flux, yet it holds energy
    // and so has a brightness above zero.
    for (const Case c : {Case{"silence", 0.0F, false}, Case{"constant", 0.5F, true}}) {
        SCOPED_TRACE(c.name);
        const std::vector<float> samples(rate * 2, c.level);
        const FluxAnalysis fa = analyze_onsets(samples, rate, OnsetSettings{});
        EXPECT_EQ(fa.flux.size(), (samples.size() - 1024) / 256 + 1);
        EXPECT_TRUE(all_zero(fa.flux));
        EXPECT_TRUE(all_zero(fa.low_flux));
        EXPECT_EQ(all_zero(fa.brightness), !c.bright);
        EXPECT_TRUE(fa.onsets.empty());
    }
}

TEST(AnalyzeOnsets, ClicksBecomeOnsetsWithinOneHopOfTheAttack) {
    const std::vector<double> attacks = {0.5, 0.91, 1.37, 2.0, 2.6, 3.05};
    std::vector<float> samples = test::synth::silence(4.0, rate);
    for (const double t : attacks) {
        test::synth::add_click(samples, rate, t);
    }
    const FluxAnalysis fa = analyze_onsets(samples, rate, OnsetSettings{});
    ASSERT_EQ(fa.onsets.size(), attacks.size());
    for (std::size_t k = 0; k < attacks.size(); ++k) {
        SCOPED_TRACE(attacks[k]);
        EXPECT_NEAR(fa.onsets[k].time_s, attacks[k], frame_s);
        EXPECT_GT(fa.onsets[k].strength, 0.5F);
        EXPECT_LE(fa.onsets[k].strength, 1.0F);
        EXPECT_GT(fa.onsets[k].brightness, 0.0F);
        EXPECT_LT(fa.onsets[k].brightness, 1.0F);
        // Onsets sit on frame times.
        const double frame = (fa.onsets[k].time_s - offset_s) / frame_s;
        EXPECT_NEAR(frame, std::round(frame), 1e-9);
    }
    // Both curves must peak at exactly 1, so a strength is relative to its own signal and cannot
    // be compared between signals.
    EXPECT_EQ(*std::ranges::max_element(fa.flux), 1.0F);
    EXPECT_EQ(*std::ranges::max_element(fa.low_flux), 1.0F);
}

TEST(AnalyzeOnsets, AttacksCloserThanTheGapKeepOnlyTheFirst) {
    std::vector<float> samples = test::synth::silence(2.0, rate);
    test::synth::add_click(samples, rate, 0.5, 0.5F);
    test::synth::add_click(samples, rate, 0.53, 0.8F); // louder, but 30 ms later
    test::synth::add_click(samples, rate, 1.2, 0.5F);
    const FluxAnalysis fa = analyze_onsets(samples, rate, OnsetSettings{});
    ASSERT_EQ(fa.onsets.size(), 2U);
    // Keeping the stronger of two close peaks would report 0.53 here, which is outside the
    // tolerance of one hop, about 11.6 ms.
    EXPECT_NEAR(fa.onsets[0].time_s, 0.5, frame_s);
    EXPECT_NEAR(fa.onsets[1].time_s, 1.2, frame_s);
}

TEST(AnalyzeOnsets, LowBandFollowsBassAttacksOnly) {
    // A bass note and, later, a high tone that fades in without a click.
    std::vector<float> samples = test::synth::silence(3.0, rate);
    test::synth::mix_at(samples, test::synth::sine(70.0, 0.5, rate, 0.6F), rate, 0.5);
    std::vector<float> high = test::synth::sine(3000.0, 1.0, rate, 0.6F);
    // The ramp lasts 220 samples, about 10 ms. A sudden start would spread energy over the whole
    // spectrum and reach the bass band as well.
    for (std::size_t i = 0; i < 220; ++i) {
        high[i] *= static_cast<float>(i) / 220.0F;
    }
    test::synth::mix_at(samples, high, rate, 1.6);
    const FluxAnalysis fa = analyze_onsets(samples, rate, OnsetSettings{});
    const auto frame_at = [](double t) {
        return static_cast<std::size_t>((t - offset_s) / frame_s);
    };
    // The range is half open and must not be empty, since the result of max_element is
    // dereferenced.
    const auto peak = [](const std::vector<float>& curve, std::size_t from, std::size_t to) {
        return *std::max_element(curve.begin() + static_cast<std::ptrdiff_t>(from),
                                 curve.begin() + static_cast<std::ptrdiff_t>(to));
    };
    EXPECT_EQ(peak(fa.low_flux, frame_at(0.4), frame_at(0.7)), 1.0F);
    const float high_in_low_band = peak(fa.low_flux, frame_at(1.5), frame_at(1.9));
    const float high_in_full_band = peak(fa.flux, frame_at(1.5), frame_at(1.9));
    // This shows that the high tone did register, so the low-band check below cannot pass merely
    // because the tone left no trace.
    EXPECT_GT(high_in_full_band, 0.1F);
    EXPECT_LT(high_in_low_band, 0.1F * high_in_full_band);
}

TEST(AnalyzeOnsets, NonFiniteSamplesDoNotBreakTheAnalysis) {
    std::vector<float> samples = test::synth::click_track(120.0, 3.0, rate);
    // With a hop of 256, each of these samples falls into four overlapping frames. Only the curve
    // length and finite onset times are required, not how many onsets survive.
    samples[10000] = std::numeric_limits<float>::quiet_NaN();
    samples[30000] = std::numeric_limits<float>::infinity();
    const FluxAnalysis fa = analyze_onsets(samples, rate, OnsetSettings{});
    EXPECT_EQ(fa.flux.size(), (samples.size() - 1024) / 256 + 1);
    for (const core::Onset& onset : fa.onsets) {
        EXPECT_TRUE(std::isfinite(onset.time_s));
    }
}

TEST(AnalyzeOnsets, KeepsItsResultOnTwoClicks) {
    // Pinned from a run: the attack frames, the quieter click's strength and
    // the brightness of both.
    std::vector<float> samples = test::synth::silence(2.0, rate);
    test::synth::add_click(samples, rate, 0.5);
    test::synth::add_click(samples, rate, 1.2, 0.4F);
    const FluxAnalysis fa = analyze_onsets(samples, rate, OnsetSettings{});
    ASSERT_EQ(fa.onsets.size(), 2U);
    const auto frame_of = [](const core::Onset& onset) {
        return std::lround((onset.time_s - offset_s) / frame_s);
    };
    // The click at 0.5 s is sample 11025, inside the newest hop of frame 40 (11008 to 11263). The
    // one at 1.2 s is sample 26460, inside that of frame 100 (26368 to 26623).
    EXPECT_EQ(frame_of(fa.onsets[0]), 40L);
    EXPECT_EQ(frame_of(fa.onsets[1]), 100L);
    EXPECT_EQ(fa.onsets[0].strength, 1.0F);
    // These values are compared without a tolerance, so even a change in rounding or in the
    // synthetic click shows up here.
    EXPECT_EQ(fa.onsets[1].strength, 0.614547729F);
    EXPECT_EQ(fa.onsets[0].brightness, 0.477676243F);
    EXPECT_EQ(fa.onsets[1].brightness, 0.49608025F);
}

TEST(OnsetSettings, DefaultsPassAndUnusableValuesAreRefused) {
    EXPECT_TRUE(OnsetSettings{}.validate());
    using Kind = SettingsError::Kind;
    struct Case {
        const char* name;
        void (*change)(OnsetSettings&);
        Kind kind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"frame of one sample", [](OnsetSettings& s) { s.fft_size = 1; }, Kind::TooSmall,
         "`onset.fft_size` must be at least 2, got 1"},
        {"frame past the planner's int",
         [](OnsetSettings& s) {
             // This is 2147483648, one more than a 32-bit int can hold. The 64-bit one keeps the
             // shift itself from overflowing.
             s.fft_size = std::uint64_t{1} << 31;
             s.hop = 256;
         },
         Kind::TooLarge, "`onset.fft_size` must be at most 2147483647, got 2147483648"},
        {"no hop", [](OnsetSettings& s) { s.hop = 0; }, Kind::TooSmall,
         "`onset.hop` must be at least 1, got 0"},
        {"hop past the frame", [](OnsetSettings& s) { s.hop = 1025; }, Kind::Exceeds,
         "`onset.hop` (1025) must not exceed `onset.fft_size` (1024)"},
        {"NaN gap",
         [](OnsetSettings& s) { s.min_gap_s = std::numeric_limits<double>::quiet_NaN(); },
         Kind::NotFinite, "`onset.min_gap_s` must be a finite number, got nan"},
        {"negative gap", [](OnsetSettings& s) { s.min_gap_s = -0.01; }, Kind::TooSmall,
         "`onset.min_gap_s` must be at least 0, got -0.01"},
        {"NaN threshold scale",
         [](OnsetSettings& s) { s.threshold_scale = std::numeric_limits<float>::quiet_NaN(); },
         Kind::NotFinite, "`onset.threshold_scale` must be a finite number, got nan"},
        {"infinite threshold offset",
         [](OnsetSettings& s) { s.threshold_offset = std::numeric_limits<float>::infinity(); },
         Kind::NotFinite, "`onset.threshold_offset` must be a finite number, got inf"},
        {"negative band edge", [](OnsetSettings& s) { s.band_low_hz = -1.0F; }, Kind::TooSmall,
         "`onset.band_low_hz` must be at least 0, got -1"},
        {"NaN band edge",
         [](OnsetSettings& s) { s.band_high_hz = std::numeric_limits<float>::quiet_NaN(); },
         Kind::NotFinite, "`onset.band_high_hz` must be a finite number, got nan"},
        {"empty band", [](OnsetSettings& s) { s.band_low_hz = 130.0F; }, Kind::NotBelow,
         "`onset.band_low_hz` (130) must be below `onset.band_high_hz` (130)"},
        {"band upside down", [](OnsetSettings& s) { s.band_low_hz = 200.5F; }, Kind::NotBelow,
         "`onset.band_low_hz` (200.5) must be below `onset.band_high_hz` (130)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh set of defaults. Some messages quote an unchanged default,
        // such as 1024 or 130, so changing that default means updating the text.
        OnsetSettings settings;
        c.change(settings);
        const auto checked = settings.validate();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, c.kind);
        EXPECT_EQ(checked.error().message(), c.message);
    }
}

TEST(PickOnsets, PeaksNeedALowerRightNeighbourAndTwoNeighbours) {
    struct Case {
        const char* name;
        std::vector<float> flux;
        std::vector<std::size_t> want_frames;
    };
    // A peak may equal its left neighbour but must exceed its right one, so a flat top counts
    // once, at its last frame. In the last row the median is 0.5 and the threshold 0.02 + 1.3 ×
    // 0.5 = 0.67, which 0.6701 just passes.
    const std::vector<Case> cases = {
        {"plain peak", {0, 0, 1, 0, 0}, {2}},
        {"flat top keeps its last frame", {0, 1, 1, 0, 0}, {2}},
        {"equal to the right is no peak", {0, 1, 1, 1, 1}, {}},
        {"first and last frames never", {1, 0, 0, 0, 1}, {}},
        {"below the threshold over the median", {0.5F, 0.52F, 0.55F, 0.5F, 0.5F, 0.5F}, {}},
        {"just above the threshold", {0.5F, 0.5F, 0.6701F, 0.5F, 0.5F, 0.5F}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> brightness(c.flux.size(), 0.25F);
        const auto onsets = pick_onsets(c.flux, brightness, offset_s, frame_s, OnsetSettings{});
        ASSERT_EQ(onsets.size(), c.want_frames.size());
        for (std::size_t k = 0; k < onsets.size(); ++k) {
            const std::size_t i = c.want_frames[k];
            EXPECT_DOUBLE_EQ(onsets[k].time_s, offset_s + static_cast<double>(i) * frame_s);
            EXPECT_EQ(onsets[k].strength, c.flux[i]);
            EXPECT_EQ(onsets[k].brightness, 0.25F);
        }
    }
}

TEST(PickOnsets, TheMedianIsTheUpperMiddleOfTheWindow) {
    // Frame 1 with radius 2 sees frames 0..3: four values whose upper middle
    // decides the threshold (0.02 + 1.3 × 0.4 = 0.54 stops 0.5; with 0.3 in
    // its place the threshold is 0.41 and 0.5 passes).
    OnsetSettings settings;
    settings.median_radius = 2;
    const std::vector<float> brightness(5, 0.0F);
    // Sorted, frames 0 to 3 are 0, 0.1, 0.4, 0.5. The lower middle, 0.1, would give a threshold of
    // 0.15 and let 0.5 through. The equal last two values keep frame 3 from being a peak itself.
    const std::vector<float> blocked = {0.1F, 0.5F, 0.0F, 0.4F, 0.4F};
    EXPECT_TRUE(pick_onsets(blocked, brightness, 0.0, 0.01, settings).empty());
    const std::vector<float> passing = {0.1F, 0.5F, 0.0F, 0.3F, 0.3F};
    EXPECT_EQ(pick_onsets(passing, brightness, 0.0, 0.01, settings).size(), 1U);

    std::vector<float> even = {4.0F, 1.0F, 3.0F, 2.0F};
    EXPECT_EQ(upper_median(even), 3.0F);
    // Leaving the NaN out or ordering it last gives 2 as the upper middle; ordering it first would
    // give 1.
    std::vector<float> with_nan = {std::numeric_limits<float>::quiet_NaN(), 1.0F, 2.0F};
    EXPECT_EQ(upper_median(with_nan), 2.0F);
}

} // namespace
} // namespace tavelark::audio::analysis

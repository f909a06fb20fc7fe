#include "audio/analysis/analyzer.hpp"
#include "audio/analysis/beats.hpp"
#include "audio/analysis/onsets.hpp"
#include "audio/analysis/tempo.hpp"
#include "support/synth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace tavelark::audio::analysis {
namespace {

constexpr std::uint32_t rate = 22050;
constexpr double frame_s = 256.0 / 22050.0;

double bpm_of_lag(double lag) {
    return 60.0 / (frame_s * lag);
}

std::vector<float> impulses(std::size_t count, std::size_t period, std::size_t first = 0) {
    std::vector<float> curve(count, 0.0F);
    for (std::size_t i = first; i < count; i += period) {
        curve[i] = 1.0F;
    }
    return curve;
}

TEST(TempoSettings, DefaultsPassAndUnusableValuesAreRefused) {
    EXPECT_TRUE(TempoSettings{}.validate());
    using Kind = SettingsError::Kind;
    struct Case {
        const char* name;
        void (*change)(TempoSettings&);
        Kind kind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"zero slowest tempo", [](TempoSettings& s) { s.min_bpm = 0.0; }, Kind::NotPositive,
         "`tempo.min_bpm` must be greater than 0, got 0"},
        {"NaN fastest tempo",
         [](TempoSettings& s) { s.max_bpm = std::numeric_limits<double>::quiet_NaN(); },
         Kind::NotFinite, "`tempo.max_bpm` must be a finite number, got nan"},
        {"negative fastest tempo", [](TempoSettings& s) { s.max_bpm = -200.0; }, Kind::NotPositive,
         "`tempo.max_bpm` must be greater than 0, got -200"},
        {"range upside down", [](TempoSettings& s) { s.min_bpm = 210.5; }, Kind::Exceeds,
         "`tempo.min_bpm` (210.5) must not exceed `tempo.max_bpm` (200)"},
        {"infinite prior centre",
         [](TempoSettings& s) { s.prior_bpm = std::numeric_limits<double>::infinity(); },
         Kind::NotFinite, "`tempo.prior_bpm` must be a finite number, got inf"},
        {"zero prior centre", [](TempoSettings& s) { s.prior_bpm = 0.0; }, Kind::NotPositive,
         "`tempo.prior_bpm` must be greater than 0, got 0"},
        {"zero prior width", [](TempoSettings& s) { s.prior_octaves = 0.0; }, Kind::NotPositive,
         "`tempo.prior_octaves` must be greater than 0, got 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempoSettings settings;
        c.change(settings);
        const auto checked = settings.validate();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, c.kind);
        EXPECT_EQ(checked.error().message(), c.message);
    }
    // The same range one way round passes: one tempo is a range.
    TempoSettings one;
    one.min_bpm = 120.0;
    one.max_bpm = 120.0;
    EXPECT_TRUE(one.validate());
}

TEST(EstimateTempo, NeedsNinetySixFramesAtTheDefaultRange) {
    const SpectralAnalyzer settings;
    EXPECT_FALSE(estimate_tempo(impulses(95, 43), frame_s, settings));
    EXPECT_TRUE(estimate_tempo(impulses(96, 43), frame_s, settings));
    EXPECT_FALSE(estimate_tempo(impulses(7, 2), frame_s, settings));
    EXPECT_FALSE(estimate_tempo({}, frame_s, settings));
    EXPECT_FALSE(estimate_tempo(impulses(500, 43), 0.0, settings));
}

TEST(EstimateTempo, FlatOrBrokenCurvesHaveNoEstimate) {
    const SpectralAnalyzer settings;
    struct Case {
        const char* name;
        std::vector<float> curve;
    };
    std::vector<float> with_nan = impulses(1000, 43);
    with_nan[500] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"silence", std::vector<float>(1000, 0.0F)},
        {"constant", std::vector<float>(1000, 0.7F)},
        {"a NaN poisons the mean", with_nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(estimate_tempo(c.curve, frame_s, settings));
    }
}

TEST(EstimateTempo, ImpulseTrainGivesItsTempoAndTheHalfTempo) {
    const SpectralAnalyzer settings;
    const auto estimate = estimate_tempo(impulses(2000, 43), frame_s, settings);
    ASSERT_TRUE(estimate);
    EXPECT_NEAR(estimate->bpm, bpm_of_lag(43), 0.5);
    EXPECT_GT(estimate->confidence, 0.95);
    EXPECT_LE(estimate->confidence, 1.0);
    ASSERT_TRUE(estimate->alt_bpm);
    EXPECT_DOUBLE_EQ(*estimate->alt_bpm, bpm_of_lag(86));
}

TEST(EstimateTempo, KeepsItsResultOnAnUnevenImpulseTrain) {
    // Pinned from a run: pulses three frames wide every 43.4 frames, so the
    // refined lag lies between whole frames (43.35) and the confidence below 1.
    std::vector<float> curve(3000, 0.0F);
    for (std::size_t k = 0; 5.0 + 43.4 * static_cast<double>(k) + 1.0 < 3000.0; ++k) {
        const auto i = static_cast<std::size_t>(std::lround(5.0 + 43.4 * static_cast<double>(k)));
        curve[i - 1] = 0.5F;
        curve[i] = 1.0F;
        curve[i + 1] = 0.5F;
    }
    const auto estimate = estimate_tempo(curve, frame_s, SpectralAnalyzer{});
    ASSERT_TRUE(estimate);
    EXPECT_DOUBLE_EQ(estimate->bpm, 119.20327337269967);
    EXPECT_DOUBLE_EQ(estimate->confidence, 0.84584992555079297);
    ASSERT_TRUE(estimate->alt_bpm);
    EXPECT_DOUBLE_EQ(*estimate->alt_bpm, bpm_of_lag(86));
}

TEST(EstimateTempo, LagsFromFortyFourToFiftyOneHaveNoAlternative) {
    // Their double lag is past 87 frames and their half lag below 26.
    const SpectralAnalyzer settings;
    for (std::size_t period = 44; period <= 51; ++period) {
        SCOPED_TRACE(period);
        const auto estimate = estimate_tempo(impulses(3000, period), frame_s, settings);
        ASSERT_TRUE(estimate);
        EXPECT_NEAR(estimate->bpm, bpm_of_lag(static_cast<double>(period)), 0.5);
        EXPECT_FALSE(estimate->alt_bpm);
    }
}

TEST(EstimateTempo, TheDoubleTempoIsTheAlternativeWhenTheHalfLagIsPeriodic) {
    // Strong beats every 60 frames with weaker ones halfway: the prior keeps
    // the slow reading (60 frames, 86 BPM), and the half lag is periodic too.
    std::vector<float> curve = impulses(3000, 60);
    for (std::size_t i = 30; i < curve.size(); i += 60) {
        curve[i] = 0.8F;
    }
    const auto estimate = estimate_tempo(curve, frame_s, SpectralAnalyzer{});
    ASSERT_TRUE(estimate);
    ASSERT_TRUE(estimate->alt_bpm);
    const double lag = std::round(60.0 / (frame_s * estimate->bpm));
    EXPECT_DOUBLE_EQ(*estimate->alt_bpm, bpm_of_lag(std::floor(lag / 2)));
}

/// Beat-level check of a whole signal through the stages the analyser chains:
/// flux, tempo on the full-band flux, tracker on the low-band flux, extension.
struct Level {
    const char* name;
    bool drums;
    double bpm;
    /// The metrical level the estimator settles on: 1 the beat, 2 the eighth
    /// note, 0.5 the two-beat pattern.
    double level;
    /// How the alternative comes out of the chosen whole lag L: 2 for lag 2L,
    /// 0.5 for lag ⌊L / 2⌋, 0 for none.
    double alt_lag_factor;
};

TEST(TempoAndBeats, ClickTracksAndDrumLoopsKeepTheirTempoAndBeats) {
    // Why the levels: a click track is periodic only at the beat; its half
    // lag holds no clicks, so 80 and 100 BPM have no alternative while 120,
    // 140 and 174 BPM find their double lag inside the 26–87 frame range.
    // The drum loop's hi-hat eighths make the half lag periodic: at 80 BPM
    // the prior prefers their 160 BPM (0.895 against 0.81 at 80), at 100 BPM
    // the eighths' 26 frames are the alternative. Kick and snare differ, so
    // the loop is more periodic over two beats than over one: at 140 BPM the
    // two-beat lag 74 (autocorrelation 0.94) outweighs lag 37 despite the
    // prior (0.69 against 0.97), and at 174 BPM the prior itself favours
    // 87 BPM (0.875 against 0.837). There the beat falls between whole lags
    // (29.7 frames), so lag 29 is not periodic enough for an alternative.
    const std::vector<Level> cases = {
        {"clicks 80", false, 80.0, 1.0, 0.0},   {"clicks 100", false, 100.0, 1.0, 0.0},
        {"clicks 120", false, 120.0, 1.0, 2.0}, {"clicks 140", false, 140.0, 1.0, 2.0},
        {"clicks 174", false, 174.0, 1.0, 2.0}, {"drums 80", true, 80.0, 2.0, 2.0},
        {"drums 100", true, 100.0, 1.0, 0.5},   {"drums 120", true, 120.0, 1.0, 2.0},
        {"drums 140", true, 140.0, 0.5, 0.5},   {"drums 174", true, 174.0, 0.5, 0.0},
    };
    const SpectralAnalyzer settings;
    constexpr double seconds = 30.0;
    for (const Level& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> samples = c.drums ? test::synth::drum_loop(c.bpm, seconds, rate)
                                                   : test::synth::click_track(c.bpm, seconds, rate);
        const FluxAnalysis fa = analyze_onsets(samples, rate, settings.onset);
        const auto estimate = estimate_tempo(fa.flux, fa.frame_s, settings);
        ASSERT_TRUE(estimate);
        const double want = c.bpm * c.level;
        EXPECT_NEAR(estimate->bpm, want, 0.01 * want);

        const double lag = std::round(60.0 / (frame_s * estimate->bpm));
        if (c.alt_lag_factor == 0.0) {
            EXPECT_FALSE(estimate->alt_bpm);
        } else {
            ASSERT_TRUE(estimate->alt_bpm);
            const double alt_lag = c.alt_lag_factor > 1.0 ? 2.0 * lag : std::floor(lag / 2.0);
            EXPECT_DOUBLE_EQ(*estimate->alt_bpm, bpm_of_lag(alt_lag));
        }

        const std::vector<double> beats = extend_to_span(
            track(fa.low_flux, fa.frame_s, fa.offset_s, estimate->bpm, settings.beats), seconds);
        // At the eighth-note level the beats also land halfway between clicks;
        // at the two-beat level on every other click.
        const double step = 60.0 / c.bpm / std::max(c.level, 1.0);
        std::size_t checked = 0;
        for (const double beat : beats) {
            if (beat < 2.0) {
                continue;
            }
            const double nearest = std::round(beat / step) * step;
            EXPECT_NEAR(beat, nearest, 0.035) << "beat at " << beat;
            ++checked;
        }
        const double want_beats = (seconds - 2.0) * want / 60.0;
        EXPECT_NEAR(static_cast<double>(checked), want_beats, 2.0);
    }
}

} // namespace
} // namespace tavelark::audio::analysis

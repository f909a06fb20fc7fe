/*
 * Checks three kinds of beat finding: tracking beats through a novelty curve, stretching a beat
 * list over a whole song, and laying an even grid over onsets at a given tempo. The curves are
 * synthetic, so each expected beat time follows from frame index, frame step and start time.
 * Settings validation is checked apart from these, by error kind and message. The tests share no
 * mutable state and can run in any order.
 */
#include "audio/analysis/beats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavelark::audio::analysis {
namespace {

// One frame lasts about 11.61 ms, so a beat of 0.5 s at 120 BPM spans about 43.07 frames.
constexpr double frame_s = 256.0 / 22050.0;

// Puts ones at first, first + period and so on below count. The period must be above zero, or the
// loop would never advance.
std::vector<float> impulses(std::size_t count, std::size_t period, std::size_t first) {
    std::vector<float> curve(count, 0.0F);
    for (std::size_t i = first; i < count; i += period) {
        curve[i] = 1.0F;
    }
    return curve;
}

TEST(Track, DegenerateInputGivesNoBeats) {
    struct Case {
        const char* name;
        std::size_t frames;
        double frame_s;
        double bpm;
    };
    // At 2600 BPM a beat lasts 60 / 2600 = 0.0231 s, or 1.99 frames, just under two. At 120 BPM
    // two periods need 2 × 43.07 = 86.13 frames, so 86 just fail to hold them.
    const std::vector<Case> cases = {
        {"no frames", 0, frame_s, 120.0},
        {"three frames", 3, frame_s, 120.0},
        {"no frame step", 500, 0.0, 120.0},
        {"no tempo", 500, frame_s, 0.0},
        {"NaN tempo", 500, frame_s, std::numeric_limits<double>::quiet_NaN()},
        {"period under two frames", 500, frame_s, 2600.0},
        {"two periods do not fit", 86, frame_s, 120.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> novelty(c.frames, 0.5F);
        EXPECT_TRUE(track(novelty, c.frame_s, 0.01, c.bpm, BeatSettings{}).empty());
    }
}

TEST(Track, FollowsImpulsesOnePeriodApart) {
    // Starting at frame 10 puts the 24th impulse at 10 + 43 × 23 = 999, so a beat on the very last
    // frame must be found too.
    const std::vector<float> novelty = impulses(1000, 43, 10);
    const std::vector<double> beats = track(novelty, frame_s, 0.5, 120.0, BeatSettings{});
    ASSERT_EQ(beats.size(), 24U); // frames 10, 53, …, 999
    for (std::size_t k = 0; k < beats.size(); ++k) {
        EXPECT_DOUBLE_EQ(beats[k], 0.5 + frame_s * static_cast<double>(10 + 43 * k));
    }
}

TEST(Track, AConstantNoveltyGivesBeatsOneWholePeriodApart) {
    // Every frame is as likely as any other, so only the transition cost
    // speaks: the gap nearest the period (43 frames at 120 BPM) every time.
    const std::vector<float> novelty(1000, 0.5F);
    const std::vector<double> beats = track(novelty, frame_s, 0.0, 120.0, BeatSettings{});
    ASSERT_GE(beats.size(), 20U);
    for (std::size_t k = 1; k < beats.size(); ++k) {
        EXPECT_NEAR((beats[k] - beats[k - 1]) / frame_s, 43.0, 1e-9);
    }
}

TEST(Track, KeepsTheTempoThroughAGapInTheNovelty) {
    // Blanking frames 300 to 599 removes the seven impulses from 301 to 559. Those left at 258 and
    // 602 are 344 frames apart, exactly eight periods, so an even path still fits across the gap.
    std::vector<float> novelty = impulses(1000, 43, 0);
    for (std::size_t i = 300; i < 600; ++i) {
        novelty[i] = 0.0F;
    }
    const std::vector<double> beats = track(novelty, frame_s, 0.0, 120.0, BeatSettings{});
    ASSERT_GE(beats.size(), 2U);
    for (std::size_t k = 1; k < beats.size(); ++k) {
        const double gap = (beats[k] - beats[k - 1]) / frame_s;
        EXPECT_NEAR(gap, 43.0, 1.0);
    }
}

TEST(Track, ReturnsNoneOrAtLeastTwoBeats) {
    // The lengths run from 4 to 193 frames and so cross the limit of about 86 where two periods
    // begin to fit.
    for (std::size_t frames = 4; frames < 200; frames += 7) {
        SCOPED_TRACE(frames);
        const std::vector<double> beats =
            track(std::vector<float>(frames, 0.0F), frame_s, 0.0, 120.0, BeatSettings{});
        EXPECT_NE(beats.size(), 1U);
    }
}

TEST(BeatSettings, DefaultsPassAndUnusableValuesAreRefused) {
    EXPECT_TRUE(BeatSettings{}.validate());
    EXPECT_TRUE(BeatSettings{.tightness = 0.0}.validate());
    struct Case {
        const char* name;
        double tightness;
        SettingsError::Kind kind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"NaN", std::numeric_limits<double>::quiet_NaN(), SettingsError::Kind::NotFinite,
         "`beats.tightness` must be a finite number, got nan"},
        {"infinite", std::numeric_limits<double>::infinity(), SettingsError::Kind::NotFinite,
         "`beats.tightness` must be a finite number, got inf"},
        {"negative", -1.5, SettingsError::Kind::TooSmall,
         "`beats.tightness` must be at least 0, got -1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = BeatSettings{.tightness = c.tightness}.validate();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, c.kind);
        EXPECT_EQ(checked.error().message(), c.message);
    }
}

TEST(ExtendToSpan, ContinuesTheFirstAndLastSpacing) {
    // The end of the span is exclusive: 11.5 + 0.5 = 12.0 is left out. Multiples of 0.5 are exact
    // in binary, so no tolerance is needed.
    EXPECT_EQ(
        extend_to_span({10.0, 10.5}, 12.0),
        (std::vector<double>{0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0,  4.5,  5.0,  5.5,
                             6.0, 6.5, 7.0, 7.5, 8.0, 8.5, 9.0, 9.5, 10.0, 10.5, 11.0, 11.5}));
    // Different spacings at each end; 0 itself is kept.
    EXPECT_EQ(extend_to_span({1.0, 1.5, 2.0, 3.0}, 5.5),
              (std::vector<double>{0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0}));
}

TEST(ExtendToSpan, LeavesShortListsAndEmptySongsAlone) {
    EXPECT_EQ(extend_to_span({}, 10.0), std::vector<double>{});
    EXPECT_EQ(extend_to_span({3.0}, 10.0), std::vector<double>{3.0});
    EXPECT_EQ(extend_to_span({3.0, 3.5}, 0.0), (std::vector<double>{3.0, 3.5}));
    // Two equal beats have a spacing of 0, a step that would never reach either end of the song.
    EXPECT_EQ(extend_to_span({3.0, 3.0}, 10.0), (std::vector<double>{3.0, 3.0}));
}

core::Onset onset_at(double t, float strength = 1.0F) {
    return core::Onset{.time_s = t, .strength = strength, .brightness = 0.0F};
}

TEST(FitBeatGrid, FindsThePhaseOfTheOnsets) {
    const std::vector<core::Onset> onsets = {onset_at(0.25), onset_at(0.75), onset_at(1.25)};
    const GridFit fit = fit_beat_grid(onsets, 120.0, 2.0);
    EXPECT_NEAR(fit.phase, 0.25, 1e-12);
    ASSERT_EQ(fit.beats.size(), 4U);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(fit.beats[k], 0.25 + 0.5 * static_cast<double>(k), 1e-12);
    }
}

TEST(FitBeatGrid, RefinesThePhaseBetweenCandidatesByOnsetStrength) {
    // Candidates are 7.8 ms apart at 120 BPM; onsets at 0.103 and 0.107 s
    // pull the phase to their weighted mean.
    const std::vector<core::Onset> onsets = {onset_at(0.103, 1.0F), onset_at(0.607, 3.0F)};
    // Folded into one 0.5 s period, 0.607 becomes 0.107, and the mean is (0.103 + 0.321) / 4 =
    // 0.106. The nearest candidates are 0.1016 and 0.1094, so neither alone meets the tolerance.
    const GridFit fit = fit_beat_grid(onsets, 120.0, 1.0);
    EXPECT_NEAR(fit.phase, (0.103 + 3.0 * 0.107) / 4.0, 1e-9);
}

TEST(FitBeatGrid, WithoutOnsetsStartsAtZero) {
    const GridFit fit = fit_beat_grid({}, 120.0, 1.6);
    EXPECT_EQ(fit.phase, 0.0);
    EXPECT_EQ(fit.beats, (std::vector<double>{0.0, 0.5, 1.0, 1.5}));
}

TEST(FitBeatGrid, DegenerateTemposAndDurations) {
    EXPECT_TRUE(fit_beat_grid({}, 120.0, 0.0).beats.empty());
    EXPECT_TRUE(fit_beat_grid({}, 120.0, -1.0).beats.empty());
    // A missing or zero tempo becomes the smallest positive one: one beat at 0.
    for (const double bpm : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(bpm);
        const std::vector<core::Onset> onsets = {onset_at(0.3)};
        const GridFit fit = fit_beat_grid(onsets, bpm, 10.0);
        EXPECT_EQ(fit.beats.size(), 1U);
    }
    // An infinite tempo makes the period 60 / ∞ = 0, which could not step through the song, so no
    // beats are expected.
    const GridFit infinite = fit_beat_grid({}, std::numeric_limits<double>::infinity(), 1.0);
    EXPECT_TRUE(infinite.beats.empty());
}

} // namespace
} // namespace tavelark::audio::analysis

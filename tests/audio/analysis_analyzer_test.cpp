#include "audio/analysis/analyzer.hpp"
#include "audio/analysis/onsets.hpp"

#include "support/synth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tavelark::audio::analysis {
namespace {

AudioData audio_of(std::vector<float> samples, std::uint32_t rate) {
    return AudioData{.samples = std::move(samples), .sample_rate = rate};
}

TEST(SpectralAnalyzer, NoSamplesGiveTheDefaults) {
    const core::SongAnalysis a = SpectralAnalyzer{}.analyze(audio_of({}, 44100));
    EXPECT_EQ(a.bpm, 120.0);
    EXPECT_EQ(a.bpm_confidence, 0.0);
    EXPECT_FALSE(a.alt_bpm);
    EXPECT_TRUE(a.beats.empty());
    EXPECT_TRUE(a.downbeats.empty());
    EXPECT_TRUE(a.onsets.empty());
    EXPECT_TRUE(a.energy.empty());
    EXPECT_TRUE(a.melody.empty());
    EXPECT_TRUE(a.repeats.empty());
    EXPECT_EQ(a.duration_s, 0.0);
}

TEST(SpectralAnalyzer, HalvesFastAudioAndKeepsSlowerAudio) {
    struct Case {
        const char *name;
        std::uint32_t rate;
        std::uint32_t analysis_rate;
    };
    const std::vector<Case> cases = {
        {"44.1 kHz", 44100, 22050}, {"96 kHz", 96000, 48000},    {"32 kHz", 32000, 16000},
        {"31999 Hz", 31999, 31999}, {"22.05 kHz", 22050, 22050},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> clicks = test::synth::click_track(120.0, 3.0, c.rate, 0.25);
        const std::size_t count = clicks.size();
        const core::SongAnalysis a =
            SpectralAnalyzer{}.analyze(audio_of(std::move(clicks), c.rate));
        const std::size_t analysed = c.analysis_rate == c.rate ? count : count / 2;
        EXPECT_DOUBLE_EQ(a.duration_s, static_cast<double>(analysed) / c.analysis_rate);
        EXPECT_DOUBLE_EQ(a.energy_hop_s,
                         static_cast<double>(c.analysis_rate / 20) / c.analysis_rate);
        // 0.1 s windows every hop.
        const std::size_t window = c.analysis_rate / 10;
        const std::size_t hop = c.analysis_rate / 20;
        EXPECT_EQ(a.energy.size(), (analysed - window) / hop + 1);
        EXPECT_EQ(a.onsets.size(), 6U);
    }
}

TEST(SpectralAnalyzer, AVeryShortSongHasOneBeatAtZero) {
    // 1279 analysis samples: no flux frames, no estimate, an empty novelty
    // for the tracker; the fitted grid without onsets starts at 0.
    const core::SongAnalysis a =
        SpectralAnalyzer{}.analyze(audio_of(std::vector<float>(2558, 0.2F), 44100));
    EXPECT_EQ(a.bpm, 120.0);
    EXPECT_EQ(a.bpm_confidence, 0.0);
    EXPECT_TRUE(a.onsets.empty());
    EXPECT_EQ(a.beats, std::vector<double>{0.0});
    EXPECT_DOUBLE_EQ(a.duration_s, 1279.0 / 22050.0);
}

TEST(SpectralAnalyzer, SilenceGetsTheFittedGridAndNothingElse) {
    const core::SongAnalysis a =
        SpectralAnalyzer{}.analyze(audio_of(test::synth::silence(10.0, 22050), 22050));
    EXPECT_EQ(a.bpm, 120.0);
    EXPECT_EQ(a.bpm_confidence, 0.0);
    ASSERT_EQ(a.beats.size(), 20U);
    for (std::size_t k = 0; k < a.beats.size(); ++k) {
        EXPECT_DOUBLE_EQ(a.beats[k], 0.5 * static_cast<double>(k));
    }
    EXPECT_TRUE(std::ranges::all_of(a.energy, [](float v) { return v == 0.0F; }));
    EXPECT_FALSE(a.energy.empty());
    EXPECT_TRUE(a.onsets.empty());
    EXPECT_TRUE(a.melody.empty());
    EXPECT_TRUE(a.repeats.empty());
}

TEST(SpectralAnalyzer, FollowsAClickTrackAndLeavesDownbeatsEmpty) {
    const core::SongAnalysis a = SpectralAnalyzer{}.analyze(
        audio_of(test::synth::click_track(120.0, 20.0, 44100, 0.25), 44100));
    EXPECT_NEAR(a.bpm, 120.0, 1.2);
    EXPECT_GT(a.bpm_confidence, 0.8);
    EXPECT_TRUE(a.downbeats.empty());
    EXPECT_EQ(a.onsets.size(), 40U);
    ASSERT_FALSE(a.beats.empty());
    // Extended to the song's span: from within one beat of the start to
    // within one beat of the end.
    EXPECT_LT(a.beats.front(), 0.5);
    EXPECT_GT(a.beats.back(), 19.5);
    for (const double beat : a.beats) {
        if (beat > 2.0) {
            EXPECT_NEAR(beat, std::round((beat - 0.25) / 0.5) * 0.5 + 0.25, 0.035);
        }
    }
    EXPECT_EQ(*std::ranges::max_element(a.energy), 1.0F);
}

TEST(SpectralAnalyzer, WithoutTrackingTheBeatsAreTheFittedGrid) {
    SpectralAnalyzer fitted;
    fitted.track_beats = false;
    const core::SongAnalysis a =
        fitted.analyze(audio_of(test::synth::click_track(100.0, 10.0, 22050, 0.3), 22050));
    ASSERT_GE(a.beats.size(), 2U);
    const double period = 60.0 / a.bpm;
    EXPECT_LT(a.beats.front(), period);
    for (std::size_t k = 1; k < a.beats.size(); ++k) {
        EXPECT_NEAR(a.beats[k] - a.beats[k - 1], period, 1e-9);
    }
}

TEST(BeatNovelty, TheDefaultWeightFeedsTheLowBandAlone) {
    const SpectralAnalyzer defaults;
    const std::vector<float> flux = {0.1F, 0.9F, 0.4F};
    const std::vector<float> low = {0.5F, 0.2F, 1.0F};
    EXPECT_EQ(beat_novelty(flux, low, defaults.band_weight), low);
    EXPECT_EQ(beat_novelty(flux, low, 0.0F), flux);
    EXPECT_EQ(beat_novelty(flux, low, -3.0F), flux);
    EXPECT_EQ(beat_novelty(flux, low, 7.0F), low);
    EXPECT_EQ(beat_novelty(flux, low, 0.5F), (std::vector<float>{0.3F, 0.55F, 0.7F}));
    EXPECT_EQ(beat_novelty(flux, {}, 1.0F), flux);
}

TEST(SpectralAnalyzer, NaNSamplesStillGiveACompleteRecord) {
    std::vector<float> samples = test::synth::click_track(120.0, 8.0, 22050);
    samples[20000] = std::numeric_limits<float>::quiet_NaN();
    samples[60000] = std::numeric_limits<float>::infinity();
    const core::SongAnalysis a = SpectralAnalyzer{}.analyze(audio_of(samples, 22050));
    EXPECT_TRUE(std::isfinite(a.bpm));
    EXPECT_FALSE(a.beats.empty());
    EXPECT_DOUBLE_EQ(a.duration_s, 8.0);
}

TEST(SpectralAnalyzer, FindsTheReturnOfASection) {
    // The second A starts 64 beats after the first.
    constexpr std::uint32_t rate = 22050;
    constexpr double bpm = 120.0;
    const std::vector<float> song = test::synth::aba_song(rate);
    const core::SongAnalysis a = SpectralAnalyzer{}.analyze(audio_of(song, rate));
    ASSERT_NEAR(a.bpm, bpm, 1.2);
    ASSERT_EQ(a.repeats.size(), 1U);
    const core::Repeat &r = a.repeats[0];
    const auto time_of = [&](std::size_t beat) { return a.beats.at(beat); };
    EXPECT_EQ(r.second_beat - r.first_beat, 64U);
    EXPECT_NEAR(time_of(r.first_beat), 0.0, 2.1);
    EXPECT_NEAR(time_of(r.second_beat), 32.0, 2.1);
    EXPECT_GE(r.beats, 32U);
    EXPECT_LE(r.beats, 40U);
    EXPECT_GT(r.similarity, 0.6F);
    EXPECT_LE(r.similarity, 1.0F);
}

} // namespace
} // namespace tavelark::audio::analysis

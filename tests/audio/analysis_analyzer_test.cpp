/*
 * Checks the spectral analyser from samples to finished song record, using synthetic audio whose
 * tempo, onsets and sections are known in advance. Each signal is wrapped in an `AudioData` and
 * analysed whole, and the tests compare beats, onsets, energy, melody and repeats with values
 * worked out from the signal. Settings are tested by changing one field on a fresh analyser and
 * comparing with the defaults, so no state passes between tests. Blending of the beat novelty and
 * validation of the settings are tested directly, without audio.
 */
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

// Takes the samples by value: a caller that passes a named vector keeps its own copy and can
// analyse the same signal again, while a temporary is moved through.
AudioData audio_of(std::vector<float> samples, std::uint32_t rate) {
    return AudioData{.samples = std::move(samples), .sample_rate = rate};
}

// With no samples even the beat grid is empty, unlike a very short song, which still gets one beat
// at 0; the tempo stays at 120 with confidence 0.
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
        const char* name;
        std::uint32_t rate;
        std::uint32_t analysis_rate;
    };
    // 32000 and 31999 Hz pin the limit from which audio is halved. 96 kHz shows that the rate is
    // halved only once: 48000 is still above that limit and stays.
    const std::vector<Case> cases = {
        {"44.1 kHz", 44100, 22050}, {"96 kHz", 96000, 48000},    {"32 kHz", 32000, 16000},
        {"31999 Hz", 31999, 31999}, {"22.05 kHz", 22050, 22050},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> clicks = test::synth::click_track(120.0, 3.0, c.rate, 0.25);
        // Read before the vector is moved into the analysis, after which its size can no longer be
        // relied on.
        const std::size_t count = clicks.size();
        const core::SongAnalysis a =
            SpectralAnalyzer{}.analyze(audio_of(std::move(clicks), c.rate));
        const std::size_t analyzed = c.analysis_rate == c.rate ? count : count / 2;
        // The duration follows from the samples left after halving: 3 s at 44.1 kHz is 132300
        // samples, halved to 66150, and 66150 / 22050 is 3 s again.
        EXPECT_DOUBLE_EQ(a.duration_s, static_cast<double>(analyzed) / c.analysis_rate);
        // The hop is a whole number of samples, so its length is not exactly 0.05 s: at 22050 Hz
        // it is 1102 samples, about 0.04998 s.
        EXPECT_DOUBLE_EQ(a.energy_hop_s,
                         static_cast<double>(c.analysis_rate / 20) / c.analysis_rate);
        // 0.1 s windows every hop.
        const std::size_t window = c.analysis_rate / 10;
        const std::size_t hop = c.analysis_rate / 20;
        // Only windows that fit whole are counted. At 22050 Hz: (66150 - 2205) / 1102 + 1 = 59.
        EXPECT_EQ(a.energy.size(), (analyzed - window) / hop + 1);
        // Clicks at 0.25, 0.75, 1.25, 1.75, 2.25 and 2.75 s, whatever the rate.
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
    // At the default 120 BPM a beat falls every 0.5 s, from 0 to 9.5; one at 10.0 would lie on the
    // end of the song and is not made.
    ASSERT_EQ(a.beats.size(), 20U);
    for (std::size_t k = 0; k < a.beats.size(); ++k) {
        EXPECT_DOUBLE_EQ(a.beats[k], 0.5 * static_cast<double>(k));
    }
    // Silence has no peak to scale by, and must come out as zeros, not NaN. The check is also true
    // of an empty list, hence the next one.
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
    // Clicks every 0.5 s from 0.25 to 19.75 s.
    EXPECT_EQ(a.onsets.size(), 40U);
    ASSERT_FALSE(a.beats.empty());
    // Extended to the song's span: from within one beat of the start to
    // within one beat of the end.
    EXPECT_LT(a.beats.front(), 0.5);
    EXPECT_GT(a.beats.back(), 19.5);
    for (const double beat : a.beats) {
        if (beat > 2.0) {
            // Distance to the nearest click: a beat at 2.27 s gives round(4.04) = 4, so the click
            // at 2.25 s, 0.02 s away. Beats in the first 2 s are exempt from this tolerance.
            EXPECT_NEAR(beat, std::round((beat - 0.25) / 0.5) * 0.5 + 0.25, 0.035);
        }
    }
    // The energy curve is scaled so that its loudest window is exactly 1.
    EXPECT_EQ(*std::ranges::max_element(a.energy), 1.0F);
}

TEST(SpectralAnalyzer, WithoutTrackingTheBeatsAreTheFittedGrid) {
    SpectralAnalyzer fitted;
    fitted.track_beats = false;
    const core::SongAnalysis a =
        fitted.analyze(audio_of(test::synth::click_track(100.0, 10.0, 22050, 0.3), 22050));
    ASSERT_GE(a.beats.size(), 2U);
    // Taken from the estimated tempo, not the 100 BPM of the signal, because the grid is built
    // from the estimate; the spacing can then be held to 1e-9.
    const double period = 60.0 / a.bpm;
    EXPECT_LT(a.beats.front(), period);
    for (std::size_t k = 1; k < a.beats.size(); ++k) {
        EXPECT_NEAR(a.beats[k] - a.beats[k - 1], period, 1e-9);
    }
}

// The weight w mixes (1 - w) * flux + w * low, so 0.5 turns 0.1 and 0.5 into 0.3. Weights outside
// 0 to 1 are clamped here, although `validate` refuses them, and an empty low band leaves the flux
// unchanged whatever the weight.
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

TEST(SpectralAnalyzer, ChangedSettingsMoveTheResultTheirWay) {
    constexpr std::uint32_t rate = 22050;
    const std::vector<float> clicks = test::synth::click_track(120.0, 20.0, rate, 0.25);
    {
        SCOPED_TRACE("a tempo range an octave down finds the half tempo");
        SpectralAnalyzer slow;
        // The range leaves out 120, so the estimate has to settle on 60, which also makes the
        // beats sparser.
        slow.tempo.min_bpm = 40.0;
        slow.tempo.max_bpm = 80.0;
        const core::SongAnalysis a = SpectralAnalyzer{}.analyze(audio_of(clicks, rate));
        const core::SongAnalysis b = slow.analyze(audio_of(clicks, rate));
        EXPECT_NEAR(a.bpm, 120.0, 1.2);
        EXPECT_NEAR(b.bpm, 60.0, 0.6);
        EXPECT_LT(b.beats.size(), a.beats.size());
    }
    {
        SCOPED_TRACE("an onset gap longer than a beat keeps every other click");
        SpectralAnalyzer sparse;
        // Once the click at 0.25 s is kept, the one at 0.75 s is only 0.5 s later and is dropped;
        // the one at 1.25 s is far enough away. Of 40 clicks 20 remain, 1 s apart.
        sparse.onset.min_gap_s = 0.6;
        const core::SongAnalysis a = sparse.analyze(audio_of(clicks, rate));
        ASSERT_EQ(a.onsets.size(), 20U);
        for (std::size_t k = 1; k < a.onsets.size(); ++k) {
            EXPECT_NEAR(a.onsets[k].time_s - a.onsets[k - 1].time_s, 1.0, 0.02);
        }
    }
    {
        SCOPED_TRACE("a threshold above the normalised flux picks no onsets");
        SpectralAnalyzer deaf;
        deaf.onset.threshold_offset = 1.0F;
        const core::SongAnalysis a = deaf.analyze(audio_of(clicks, rate));
        EXPECT_TRUE(a.onsets.empty());
        // The tempo does not depend on the picked onsets, so it is found even when there are none.
        EXPECT_NEAR(a.bpm, 120.0, 1.2);
    }
    {
        SCOPED_TRACE("a shortest note longer than the tone drops the melody");
        SpectralAnalyzer strict;
        strict.melody.min_note_s = 4.0;
        const std::vector<float> tone = test::synth::sine(440.0, 3.0, rate);
        EXPECT_FALSE(SpectralAnalyzer{}.analyze(audio_of(tone, rate)).melody.empty());
        EXPECT_TRUE(strict.analyze(audio_of(tone, rate)).melody.empty());
    }
    {
        SCOPED_TRACE("a stricter repeat threshold drops the returning section");
        SpectralAnalyzer strict;
        strict.structure.min_similarity = 0.999F;
        const std::vector<float> song = test::synth::aba_song(rate);
        EXPECT_EQ(SpectralAnalyzer{}.analyze(audio_of(song, rate)).repeats.size(), 1U);
        EXPECT_TRUE(strict.analyze(audio_of(song, rate)).repeats.empty());
    }
}

// The exact values guard against unintended changes in the numbers; a deliberate change to the
// analysis has to pin them anew. The counts can be checked by hand: clicks 0.46875 s apart from
// 0.1 s make 26, and (264600 - 2205) / 1102 + 1 makes 239 energy windows.
TEST(SpectralAnalyzer, KeepsItsResultOnAFixedClickTrack) {
    // Pinned from a run: clicks at 128 BPM from 0.1 s for 12 s at 44.1 kHz.
    const core::SongAnalysis a = SpectralAnalyzer{}.analyze(
        audio_of(test::synth::click_track(128.0, 12.0, 44100, 0.1), 44100));
    EXPECT_DOUBLE_EQ(a.bpm, 128.2654123540899);
    EXPECT_DOUBLE_EQ(a.bpm_confidence, 0.8184363530128127);
    // The optional must hold a value before it is dereferenced below.
    ASSERT_TRUE(a.alt_bpm);
    EXPECT_DOUBLE_EQ(*a.alt_bpm, 64.599609375);
    EXPECT_EQ(a.onsets.size(), 26U);
    ASSERT_EQ(a.beats.size(), 26U);
    EXPECT_DOUBLE_EQ(a.beats[0], 0.09287981859410431);
    EXPECT_DOUBLE_EQ(a.beats[10], 4.7833106575963722);
    ASSERT_EQ(a.energy.size(), 239U);
    EXPECT_EQ(a.energy[3], 0.165260985F);
}

TEST(SpectralAnalyzer, DefaultsPassAndTheFirstRefusalIsReturned) {
    EXPECT_TRUE(SpectralAnalyzer{}.validate());
    using Kind = SettingsError::Kind;
    struct Case {
        const char* name;
        void (*change)(SpectralAnalyzer&);
        Kind kind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a step's refusal", [](SpectralAnalyzer& s) { s.onset.hop = 0; }, Kind::TooSmall,
         "`onset.hop` must be at least 1, got 0"},
        {"the tempo before the melody",
         [](SpectralAnalyzer& s) {
             // Both settings are invalid, and the expected message names the tempo: this fixes the
             // order of the checks, not only their outcome.
             s.melody.hop = 0;
             s.tempo.min_bpm = -1.0;
         },
         Kind::NotPositive, "`tempo.min_bpm` must be greater than 0, got -1"},
        {"the melody's settings", [](SpectralAnalyzer& s) { s.melody.max_midi = 128; },
         Kind::TooLarge, "`melody.max_midi` must be at most 127, got 128"},
        {"the repeats' settings", [](SpectralAnalyzer& s) { s.structure.min_beats = 0; },
         Kind::TooSmall, "`structure.min_beats` must be at least 2, got 0"},
        {"the tracker's settings", [](SpectralAnalyzer& s) { s.beats.tightness = -1.0; },
         Kind::TooSmall, "`beats.tightness` must be at least 0, got -1"},
        {"a blend weight that would be clamped up",
         [](SpectralAnalyzer& s) { s.band_weight = -0.25F; }, Kind::TooSmall,
         "`band_weight` must be at least 0, got -0.25"},
        {"a blend weight that would be clamped down",
         [](SpectralAnalyzer& s) { s.band_weight = 1.5F; }, Kind::TooLarge,
         "`band_weight` must be at most 1, got 1.5"},
        {"a NaN blend weight",
         [](SpectralAnalyzer& s) { s.band_weight = std::numeric_limits<float>::quiet_NaN(); },
         Kind::NotFinite, "`band_weight` must be a finite number, got nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpectralAnalyzer settings;
        c.change(settings);
        const auto checked = settings.validate();
        // The error may only be read after a refusal, so an accepted setting ends the test here.
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, c.kind);
        EXPECT_EQ(checked.error().message(), c.message);
    }
}

TEST(SpectralAnalyzer, NaNSamplesStillGiveACompleteRecord) {
    std::vector<float> samples = test::synth::click_track(120.0, 8.0, 22050);
    // One bad sample at about 0.9 s and another at about 2.7 s must not spread into the tempo or
    // empty the beats.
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
    // The beat counts below hold only at this tempo, where 64 beats last 32 s, so a wrong estimate
    // stops the test first.
    ASSERT_NEAR(a.bpm, bpm, 1.2);
    ASSERT_EQ(a.repeats.size(), 1U);
    const core::Repeat& r = a.repeats[0];
    // `at` throws on a beat index outside the grid, so a repeat that points past the last beat
    // fails the test instead of reading beyond the list.
    const auto time_of = [&](std::size_t beat) { return a.beats.at(beat); };
    EXPECT_EQ(r.second_beat - r.first_beat, 64U);
    // The distance between the two starts is exact, but the start itself may be off by about four
    // beats of 0.5 s.
    EXPECT_NEAR(time_of(r.first_beat), 0.0, 2.1);
    EXPECT_NEAR(time_of(r.second_beat), 32.0, 2.1);
    EXPECT_GE(r.beats, 32U);
    EXPECT_LE(r.beats, 40U);
    EXPECT_GT(r.similarity, 0.6F);
    EXPECT_LE(r.similarity, 1.0F);
}

} // namespace
} // namespace tavelark::audio::analysis

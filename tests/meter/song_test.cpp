/*
 * Checks the way from an audio file to an analyzed song and the lines told to the user about it.
 * `decode_for_analysis` gives mono audio, cut at the time cap, or the decoder's error.
 * `analyze_decoded` turns that audio into an analysis, the trim data and an optional refinement.
 * The tests here pass no model store, so the refinement stays empty and the spectral analysis
 * stands alone; `report_line` is therefore tested with outcomes made by hand.
 */
#include "meter/song.hpp"

#include "audio/analysis/analysis_file.hpp"
#include "audio/analysis/analyzer.hpp"
#include "audio/wav.hpp"
#include "support/audio_fixtures.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::meter {
namespace {

using test::TempDir;

// Writes one channel of 16-bit samples, so the decoded audio can differ a little from the floats
// passed in.
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples,
               std::uint32_t rate) {
    const auto bytes = audio::wav_bytes16(samples, 1, rate);
    test::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// The analysis step without a model store and with no one listening.
AnalyzedSong analyze_unheard(const audio::AudioData& audio) {
    // An empty store keeps the tracker from running, and the callback drops each event. The file
    // name is only a label here, since the audio is already decoded.
    return analyze_decoded("song.wav", audio, ml::production_registry(), std::nullopt,
                           [](const AnalysisEvent&) {});
}

TEST(DecodeForAnalysis, ReturnsTheDecodersErrorForAMissingOrUndecodableFile) {
    TempDir dir;
    // The extension promises a WAV file but the content is plain text, so the file opens and the
    // failure comes from decoding it.
    test::write_file(dir / "text.wav", "not audio at all");
    const auto missing = decode_for_analysis(dir / "absent.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, audio::DecodeError::Kind::Open);
    EXPECT_EQ(missing.error().message(),
              fmt::format("cannot open `{}`: No such file or directory (os error 2)",
                          (dir / "absent.wav").string()));
    const auto text = decode_for_analysis(dir / "text.wav");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, audio::DecodeError::Kind::Decode);
    // Only the opening of the message is fixed. What follows comes from the decoder, so it is
    // printed on failure instead of being compared.
    EXPECT_TRUE(text.error().message().starts_with(
        fmt::format("cannot decode `{}`: ", (dir / "text.wav").string())))
        << text.error().message();
}

TEST(DecodeForAnalysis, DecodesToMonoAndStopsAtTwentyMinutes) {
    TempDir dir;
    // A low rate keeps the 20 minutes small; the cap counts time, not samples.
    write_wav(dir / "long.wav", test::synth::sine(300.0, 1201.0, 4000, 0.3F), 4000);
    write_wav(dir / "short.wav", test::synth::silence(2.5, 8000), 8000);
    struct Case {
        std::string song;
        bool truncated;
        double duration_s;
        std::uint32_t sample_rate;
        std::string announced;
    };
    // The 1201 s file is cut to 1200 s and marked as truncated. The 2.5 s file stays whole, and
    // its length is announced as 2 s, as the tie goes to the even number.
    for (const Case& c : {Case{"long.wav", true, 1200.0, 4000, "1200 s of audio at 4000 Hz"},
                          Case{"short.wav", false, 2.5, 8000, "2 s of audio at 8000 Hz"}}) {
        SCOPED_TRACE(c.song);
        const auto decoded = decode_for_analysis(dir / c.song);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->truncated, c.truncated);
        EXPECT_EQ(decoded->duration_s(), c.duration_s);
        EXPECT_EQ(decoded->sample_rate, c.sample_rate);
        // Whole seconds, halves to even.
        EXPECT_EQ(analyzing_line(*decoded), "analyzing " + c.announced + "\u2026");
    }
    EXPECT_EQ(cap_note(dir / "long.wav"),
              fmt::format("note: `{}` is longer than the analysis cap; only the first part was "
                          "analyzed",
                          (dir / "long.wav").string()));
}

TEST(Analyze, SilenceGetsTheFittedGridAlone) {
    audio::AudioData silence;
    // Ten seconds at 120 BPM hold a beat every 0.5 s, from 0.0 to 9.5, which makes the 20 beats
    // expected below.
    silence.samples = test::synth::silence(10.0, 22050);
    silence.sample_rate = 22050;
    const AnalyzedSong song = analyze_unheard(silence);
    // No onsets and no tempo estimate: a grid from 0 at 120 per minute.
    EXPECT_EQ(song.analysis.bpm, 120.0);
    EXPECT_EQ(song.analysis.duration_s, 10.0);
    EXPECT_TRUE(song.analysis.onsets.empty());
    ASSERT_EQ(song.analysis.beats.size(), 20U);
    EXPECT_EQ(song.analysis.beats.front(), 0.0);
    EXPECT_TRUE(song.analysis.downbeats.empty());
    // Without a model store the tracker never runs.
    EXPECT_FALSE(song.refinement);
    // Audio made in memory has no encoder delay to record, so the priming is zero and the rate is
    // the one set above.
    EXPECT_EQ(song.trim.priming_samples, 0U);
    EXPECT_EQ(song.trim.sample_rate, 22050U);
}

TEST(Analyze, HearsAClickTrackFileAtItsTempo) {
    // 120 per minute from 0.25 s: twenty clicks in ten seconds.
    TempDir dir;
    write_wav(dir / "clicks.wav", test::synth::click_track(120.0, 10.0, 22050, 0.25), 22050);
    const auto decoded = decode_for_analysis(dir / "clicks.wav");
    ASSERT_TRUE(decoded) << decoded.error().message();
    const AnalyzedSong song = analyze_unheard(*decoded);
    // The tempo may be off by one percent. The number of onsets must be exact: the clicks run from
    // 0.25 s to 0.25 + 19 * 0.5 = 9.75 s.
    EXPECT_NEAR(song.analysis.bpm, 120.0, 1.2);
    EXPECT_EQ(song.analysis.onsets.size(), 20U);
    ASSERT_FALSE(song.analysis.beats.empty());
    // Past the tracker's first two seconds every beat lies within 35 ms of a click.
    for (const double beat : song.analysis.beats) {
        if (beat > 2.0) {
            // The expected value is the click nearest to the beat. A beat at 2.27 gives (2.27 -
            // 0.25) / 0.5 = 4.04, rounded to 4, so the click at 2.25 s, and the 0.02 s between
            // them is allowed.
            EXPECT_NEAR(beat, std::round((beat - 0.25) / 0.5) * 0.5 + 0.25, 0.035);
        }
    }
    EXPECT_FALSE(song.refinement);
}

TEST(Analyze, WithoutTrackerModelsKeepsTheSpectralAnalysis) {
    audio::AudioData audio;
    audio.samples = test::synth::drum_loop(120.0, 6.0, 22050);
    audio.sample_rate = 22050;
    const AnalyzedSong song = analyze_unheard(audio);
    EXPECT_FALSE(song.refinement);
    // Running the analyzer directly on the same audio must give the same JSON, so the analysis
    // step adds nothing of its own when no tracker runs.
    EXPECT_EQ(audio::analysis::analysis_json(song.analysis),
              audio::analysis::analysis_json(audio::analysis::SpectralAnalyzer{}.analyze(audio)));
}

TEST(Analyze, RecordsThePrimingOrTheDecodedRate) {
    TempDir dir;
    test::make_impulse(dir / "plain.flac", 22050, {"-c:a", "flac"});
    test::make_impulse(dir / "aac.m4a", 22050, {"-c:a", "aac"});
    struct Case {
        std::string song;
        std::uint32_t sample_rate;
        std::uint32_t priming;
    };
    // An AAC encoder puts priming samples before the sound, here 1024, and the trim must carry
    // them with the rate they are counted in. FLAC has none, so its trim holds zero and the
    // decoded rate.
    for (const Case& c : {Case{"plain.flac", 44100, 0}, Case{"aac.m4a", 44100, 1024}}) {
        SCOPED_TRACE(c.song);
        const auto decoded = decode_for_analysis(dir / c.song);
        ASSERT_TRUE(decoded) << decoded.error().message();
        const AnalyzedSong song = analyze_unheard(*decoded);
        EXPECT_EQ(song.trim.sample_rate, c.sample_rate);
        EXPECT_EQ(song.trim.priming_samples, c.priming);
        EXPECT_TRUE(song.analysis.downbeats.empty());
    }
}

TEST(ReportLine, OneLineOnlyWhenTheTrackerRan) {
    Applied applied;
    applied.status = RefineStatus::Merged;
    applied.model = "beat-this";
    applied.beats = 96;
    applied.downbeats = 24;
    applied.repeats = 1;
    MeterError error;
    error.kind = MeterError::Kind::NoOutput;
    error.model = "beat-this";
    error.output = "beat";
    struct Case {
        std::string name;
        // The three states are told apart by type: empty if the tracker never ran, an `Applied` if
        // it ran, and an unexpected error if it failed.
        Refinement outcome;
        std::optional<std::string> want;
    };
    // A result is reported as its own summary behind "meter: ". An error's message is followed by
    // what it means for the chart.
    const std::vector<Case> cases{
        {"not run", std::nullopt, std::nullopt},
        {"applied", applied,
         "meter: `beat-this` heard 96 beats; 24 downbeats on the grid (Grid); 1 repeated "
         "sections"},
        {"failed", std::unexpected(error),
         "meter: `beat-this` returned no `beat` output; charting without downbeats"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report_line(c.outcome), c.want);
    }
}

} // namespace
} // namespace tavelark::meter

#include "lyrics/align.hpp"
#include "lyrics/tone_speech.hpp"
#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

namespace tavelark::lyrics {
namespace {

using tavelark::test::install_standin;
using tavelark::test::TempDir;
using test::SungLine;
using test::tone_song;

// The tone-coded stand-in of the acoustic model, installed and loaded.
struct Acoustic {
    // Members are destroyed in reverse order, so the model and the runtime go before the directory
    // the model was loaded from.
    TempDir dir;
    ml::Runtime runtime;
    ml::Loaded model;

    Acoustic() {
        const ml::ModelSpec spec =
            install_standin(dir.path(), "wav2vec2-base-960h", "acoustic.onnx");
        auto loaded = runtime.load(ml::ModelStore{dir.path() / "models"}, spec);
        // GoogleTest's fatal assertions cannot be used in a constructor, so a failed load is
        // recorded here and model stays default-made.
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
        if (loaded) {
            model = *loaded;
        }
    }
};

audio::AudioData audio_of(std::vector<float> samples, std::uint32_t rate = 16000) {
    audio::AudioData a;
    a.samples = std::move(samples);
    a.sample_rate = rate;
    return a;
}

struct Aligned {
    std::expected<AlignOutcome, LyricsError> result;
    std::vector<Progress> reports;
};

// A null stem means that the song comes without one. The cancel flag is set before the call and
// does not change during it, so a cancelled run is one cancelled from the start.
Aligned align(const Acoustic& acoustic, const audio::AudioData& song, const audio::AudioData* stem,
              const std::string& lyrics,
              std::optional<AnchorSettings> settings = job_anchor_settings,
              bool cancelled = false) {
    // Starts as an error so that the struct can be built before the call; the callback needs
    // run.reports to exist while align_with is still working.
    Aligned run{std::unexpected(LyricsError{}), {}};
    const std::atomic<bool> cancel{cancelled};
    run.result = align_with(
        song, stem, std::string(64, 'a'), Transcript::parse(lyrics),
        Source{.text = "file:l.txt", .separator = "none", .aligner = {}}, acoustic.runtime,
        acoustic.model, settings, [&](const Progress& p) { run.reports.push_back(p); }, cancel);
    return run;
}

// Start in seconds and text. The stamps in the anchoring test below repeat these starts.
const std::vector<SungLine> two_lines = {{1.0, "hold the line"}, {4.0, "sing it loud"}};

TEST(AlignWith, ChecksItsInputsBeforeAnyReport) {
    Acoustic acoustic;
    const auto song = audio_of(tone_song(two_lines, 8.0).samples);
    struct Case {
        const char* name;
        double stem_s; // 0: no stem
        const char* lyrics;
        std::string error; // empty: accepted
    };
    // The two stem rows bracket the allowed difference in length: 0.01 s passes and 0.02 s is
    // refused.
    const Case cases[] = {
        {"lyrics without letters", 0.0, "2024\n—", "the lyrics contain no alignable words"},
        {"a stem 0.01 s longer than the song", 8.01, "hold the line\nsing it loud", ""},
        {"a stem 0.02 s longer", 8.02, "hold the line\nsing it loud",
         "the stem is 8.020 s long where the song is 8.000 s — not this song on this timeline "
         "(a separator fed the container instead of the decoded song?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<audio::AudioData> stem;
        if (c.stem_s > 0.0) {
            stem = audio_of(tone_song(two_lines, c.stem_s).samples);
        }
        const Aligned run = align(acoustic, song, stem ? &*stem : nullptr, c.lyrics);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(run.result) << run.result.error().message();
            continue;
        }
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().message(), c.error);
        EXPECT_TRUE(run.reports.empty());
    }
}

TEST(AlignWith, ReportsItsStagesAndTakesTheSoundEndFromTheSong) {
    Acoustic acoustic;
    const auto tones = tone_song(two_lines, 8.0);
    const auto song = audio_of(tones.samples);
    const Aligned run = align(acoustic, song, nullptr, "hold the line\nsing it loud");
    ASSERT_TRUE(run.result) << run.result.error().message();
    const std::vector<Progress> want = {progress::Resampling{}, progress::Listening{0, 1},
                                        progress::Listening{1, 1}, progress::Aligning{}};
    EXPECT_EQ(run.reports, want);

    const AlignOutcome& outcome = *run.result;
    EXPECT_EQ(outcome.alignment.schema, "tavelark.lyrics/1");
    EXPECT_EQ(outcome.alignment.source.aligner,
              "wav2vec2-base-960h@sha256:" + acoustic.model.sha256 + " onnxruntime-1.29.0");
    EXPECT_FALSE(outcome.alignment.gate);
    // One less than 8 s / 0.02 s = 400. It agrees with wav2vec2's window of 400 samples moved by
    // 320: (128000 - 400) / 320 is 398.75, rounded down and plus 1.
    EXPECT_EQ(outcome.stats.frames, 399U);
    EXPECT_EQ(outcome.stats.words, 6U);
    ASSERT_EQ(outcome.alignment.lines.size(), 2U);
    // word_starts is one flat list over both lines, so k is not reset between them.
    std::size_t k = 0;
    for (const AlignedLine& line : outcome.alignment.lines) {
        for (const AlignedWord& word : line.words) {
            EXPECT_NEAR(word.start_s, tones.word_starts[k++], 0.05) << word.text;
        }
    }

    // The song's sound ends with its last tone, the silent one's at its
    // length.
    EXPECT_NEAR(sound_end_s(song), 4.0 + 0.06 * 10 + 0.04 * 2, 1e-3);
    // A steady level of 0.0005 counts as silence; 16000 samples at 16000 Hz then give the full 1.0
    // s.
    EXPECT_EQ(sound_end_s(audio_of(std::vector<float>(16000, 0.0005F))), 1.0);
}

TEST(AlignWith, StopsAfterResamplingWhenCancelledBeforehand) {
    Acoustic acoustic;
    const auto song = audio_of(tone_song(two_lines, 8.0).samples);
    const Aligned run = align(acoustic, song, nullptr, "hold the line", job_anchor_settings, true);
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.result.error().is_cancelled());
    EXPECT_EQ(run.result.error().message(), "download of `wav2vec2-base-960h` cancelled");
    // The flag takes effect after resampling is announced and before any listening is.
    EXPECT_EQ(run.reports, std::vector<Progress>{progress::Resampling{}});
}

TEST(AlignWith, AnchorsOnlyWithSettings) {
    Acoustic acoustic;
    const auto song = audio_of(tone_song(two_lines, 8.0).samples);
    const char* stamped = "[00:01.00]hold the line\n[00:04.00]sing it loud";
    struct Case {
        const char* name;
        const char* lyrics;
        std::optional<AnchorSettings> settings;
        bool anchored;
        std::optional<std::uint64_t> compared;
    };
    // Deltas depend on stamps alone, so the free pass has them too. One stamped line of two is
    // half the lines, yet a single stamp does not anchor; its delta is its own median, which makes
    // the MAD exactly 0.
    const Case cases[] = {
        {"no settings: the free pass", stamped, std::nullopt, false, 2},
        {"settings and stamps: anchored", stamped, job_anchor_settings, true, 2},
        {"no stamps: nothing to compare", "hold the line\nsing it loud", job_anchor_settings, false,
         std::nullopt},
        {"one stamped line: compared, MAD 0", "[00:01.00]hold the line\nsing it loud",
         job_anchor_settings, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Aligned run = align(acoustic, song, nullptr, c.lyrics, c.settings);
        ASSERT_TRUE(run.result) << run.result.error().message();
        EXPECT_FALSE(run.result->warp);
        // Pass numbers above free_pass mean that the kept lines came from an anchored pass.
        EXPECT_EQ(run.result->passes > free_pass, c.anchored);
        const auto& deltas = run.result->stats.deltas;
        ASSERT_EQ(deltas.has_value(), c.compared.has_value());
        if (deltas) {
            EXPECT_EQ(deltas->lines_compared, *c.compared);
            EXPECT_NEAR(deltas->median_delta_s, 0.0, 0.03);
            if (*c.compared == 1) {
                EXPECT_EQ(deltas->mad_s, 0.0);
            }
        }
    }
}

} // namespace
} // namespace tavelark::lyrics

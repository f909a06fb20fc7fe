#include "lyrics/emissions.hpp"

#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::lyrics {
namespace {

using tavelark::test::install_standin;
using tavelark::test::TempDir;
using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The open end of a window's kept frames: the last window of a song keeps everything up to its
// final frame.
constexpr std::size_t to_end = std::numeric_limits<std::size_t>::max();
constexpr const char* model_name = "wav2vec2-base-960h";

// A stand-in acoustic model installed and loaded under the registered name;
// a stand-in that does not load fails the test here, which then stops on
// `ok`.
struct Acoustic {
    TempDir dir;
    ml::Runtime runtime;
    // Declared after the runtime, so it is destroyed before the runtime that loaded it.
    ml::Loaded model;
    bool ok = false;

    explicit Acoustic(std::string_view file) {
        const ml::ModelSpec spec = install_standin(dir.path(), model_name, file);
        auto loaded = runtime.load(ml::ModelStore{dir.path() / "models"}, spec);
        if (!loaded) {
            // A constructor cannot use the fatal assertions, which return from the function they
            // stand in. The failure is recorded here, and `ok` stays false to stop the test.
            ADD_FAILURE() << loaded.error().message();
            return;
        }
        model = std::move(*loaded);
        ok = true;
    }

    // `reports` may be null when a test does not look at progress. The cancel flag is set before
    // the call and never changes during it, so a run is cancelled from the start or not at all.
    std::expected<Emissions, ml::MlError> run(const std::vector<float>& samples,
                                              Reports* reports = nullptr,
                                              bool cancelled = false) const {
        const std::atomic<bool> cancel{cancelled};
        return compute_with(
            runtime, model, samples,
            [&](std::uint64_t done, std::uint64_t total) {
                if (reports != nullptr) {
                    reports->emplace_back(done, total);
                }
            },
            cancel);
    }
};

// A frame hears 400 samples and the next one starts 320 later: 719 samples give one frame, 720
// give two and 16'000 give 49. The guard keeps the unsigned subtraction from wrapping below 400.
std::size_t frames_of(std::size_t samples) {
    return samples < 400 ? 0 : (samples - 400) / 320 + 1;
}

// The stand-in's tone of class `cls` (4 to 31).
double tone_hz(std::size_t cls) {
    // Class 4 sounds at 250 Hz and class 31 at 7000 Hz, which stays below the 8000 Hz that 16 kHz
    // audio can carry.
    return 250.0 * static_cast<double>(cls - 3);
}

// Tone-coded speech: half-second segments, every fourth silent, the others
// sounding the tone of a class that changes from segment to segment.
constexpr std::size_t segment_samples = 8000;
// Segments 0 to 4 get the classes 5, 6, 7, 0 and 9. Neighbours always differ, so a frame taken
// from the wrong segment next door shows.
std::size_t segment_class(std::size_t segment) {
    return segment % 4 == 3 ? 0 : 5 + segment % 27;
}
// Silent segments keep the zeros the vector starts with. The phase runs on the song's own sample
// index, not on the segment's.
std::vector<float> tone_speech(std::size_t samples) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t cls = segment_class(i / segment_samples);
        if (cls != 0) {
            const double t = static_cast<double>(i) / 16000.0;
            out[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * tone_hz(cls) * t));
        }
    }
    return out;
}

// On a tie the lower class stays, and a row of NaN gives 0 because no comparison with NaN holds.
std::size_t best_class(const Emissions& e, std::size_t frame) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < e.classes; ++c) {
        if (e.log_probs[frame * e.classes + c] > e.log_probs[frame * e.classes + best]) {
            best = c;
        }
    }
    return best;
}

TEST(WindowPlan, CutsSongsIntoOverlappingMinuteWindows) {
    struct Case {
        std::size_t samples;
        std::vector<Window> want;
    };
    // Windows span 960'000 samples and start 800'000 apart. The first stops at its frame 2750,
    // sample 880'000; the next begins at its frame 250, which is 800'000 + 250 * 320 = 880'000 as
    // well, so no frame is lost or doubled. One sample beyond a full window opens another, and 399
    // samples still get a window though they hold no frame.
    const Case cases[] = {
        {0, {}},
        {399, {{0, 399, 0, to_end}}},
        {960'000, {{0, 960'000, 0, to_end}}},
        {960'001, {{0, 960'000, 0, 2750}, {800'000, 960'001, 250, to_end}}},
        {1'760'000, {{0, 960'000, 0, 2750}, {800'000, 1'760'000, 250, to_end}}},
        {1'760'001,
         {{0, 960'000, 0, 2750},
          {800'000, 1'760'000, 250, 2750},
          {1'600'000, 1'760'001, 250, to_end}}},
        {3'000'000,
         {{0, 960'000, 0, 2750},
          {800'000, 1'760'000, 250, 2750},
          {1'600'000, 2'560'000, 250, 2750},
          {2'400'000, 3'000'000, 250, to_end}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(window_plan(c.samples), c.want);
    }
}

// Around every cut the stitched frames are those of one pass over the whole
// song: as many, and each one hears the tone its own samples hold.
TEST(ComputeWith, StitchesWindowsIntoTheFramesOfOnePass) {
    const Acoustic acoustic("acoustic.onnx");
    if (!acoustic.ok) {
        return;
    }
    for (const std::size_t samples :
         {400UL, 719UL, 720UL, 960'000UL, 960'001UL, 960'720UL, 1'760'000UL, 1'760'001UL}) {
        SCOPED_TRACE(samples);
        const std::vector<float> song = tone_speech(samples);
        const auto emissions = acoustic.run(song);
        ASSERT_TRUE(emissions) << emissions.error().message();
        // The frame count has to match before the loop below turns frame numbers into segments.
        ASSERT_EQ(emissions->frames, frames_of(samples));
        ASSERT_EQ(emissions->classes, 32U);
        ASSERT_EQ(emissions->log_probs.size(), emissions->frames * 32);
        for (std::size_t f = 0; f < emissions->frames; ++f) {
            const std::size_t first = f * 320;
            const std::size_t last = first + 399;
            // Frame 24 covers samples 7680 to 8079 and so touches segments 0 and 1; frame 25
            // starts at 8000 and counts again.
            if (first / segment_samples != last / segment_samples) {
                continue; // a frame across a change of tone hears both
            }
            ASSERT_EQ(best_class(*emissions, f), segment_class(first / segment_samples))
                << "frame " << f;
        }
    }
}

TEST(ComputeWith, ReportsEveryWindowAndNoFramesBelowOneKernel) {
    const Acoustic acoustic("acoustic.onnx");
    if (!acoustic.ok) {
        return;
    }
    struct Case {
        std::size_t samples;
        Reports want;
    };
    // There is one report before the first window and one after each, so three windows give four
    // reports. An empty song has no window and still reports once.
    const Case cases[] = {
        {0, {{0, 0}}},
        {399, {{0, 1}, {1, 1}}},
        {1'760'001, {{0, 3}, {1, 3}, {2, 3}, {3, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        Reports reports;
        const auto emissions = acoustic.run(std::vector<float>(c.samples, 0.25F), &reports);
        ASSERT_TRUE(emissions) << emissions.error().message();
        EXPECT_EQ(reports, c.want);
        EXPECT_EQ(emissions->frames, frames_of(c.samples));
    }
}

// A constant window has no variance; it must reach the model as zeros, so
// every frame holds the log-softmax of the stand-in's bias alone.
TEST(ComputeWith, NormalisesSilenceAndConstantsToZeros) {
    const Acoustic acoustic("acoustic.onnx");
    if (!acoustic.ok) {
        return;
    }
    // The stand-in's logits without sound: blank 5, the specials -10, the
    // 28 tone classes 0.
    const double sum = std::exp(0.0) + 3.0 * std::exp(-15.0) + 28.0 * std::exp(-5.0);
    std::vector<double> want(32, -5.0 - std::log(sum));
    want[0] = -std::log(sum);
    for (std::size_t c = 1; c < 4; ++c) {
        want[c] = -15.0 - std::log(sum);
    }
    // 0.1 and -0.7 have no exact float form, so a computed mean may miss them by a rounding error.
    // Dividing that remainder by a tiny deviation must not turn it into sound.
    for (const float level : {0.0F, 0.1F, -0.7F}) {
        SCOPED_TRACE(level);
        const auto emissions = acoustic.run(std::vector<float>(16'000, level));
        ASSERT_TRUE(emissions) << emissions.error().message();
        ASSERT_EQ(emissions->frames, 49U);
        for (std::size_t i = 0; i < emissions->log_probs.size(); ++i) {
            ASSERT_NEAR(emissions->log_probs[i], want[i % 32], 1e-5) << i;
        }
    }
}

TEST(ComputeWith, TurnsRowsWithNanOrInfinityIntoNanAndLeavesTheOthers) {
    const Acoustic clean("acoustic.onnx");
    const Acoustic poisoned("acoustic_poison.onnx");
    if (!clean.ok || !poisoned.ok) {
        return;
    }
    const std::vector<float> song = tone_speech(40'000);
    const auto want = clean.run(song);
    const auto got = poisoned.run(song);
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->frames, want->frames);
    for (std::size_t f = 0; f < got->frames; ++f) {
        SCOPED_TRACE(f);
        double probability = 0.0;
        for (std::size_t c = 0; c < 32; ++c) {
            const float value = got->log_probs[f * 32 + c];
            // The poisoned model spoils the rows 2 and 4 of every five. One bad logit has to void
            // its whole row.
            if (f % 5 == 2 || f % 5 == 4) {
                ASSERT_TRUE(std::isnan(value)) << c;
            } else {
                // Exact equality, not a tolerance: each row is normalised by itself, so a spoiled
                // neighbour may not move a single bit.
                ASSERT_EQ(value, want->log_probs[f * 32 + c]) << c;
                probability += std::exp(value);
            }
        }
        if (f % 5 != 2 && f % 5 != 4) {
            EXPECT_NEAR(probability, 1.0, 1e-5);
        }
    }
}

TEST(ComputeWith, RefusesOutputsOfTheWrongShape) {
    struct Case {
        const char* file;
        std::string want;
    };
    // 960'000 samples make one full window of 2999 frames. A shape with a batch of 0 holds no
    // values at all, so matching frame and class counts are not enough to read from it.
    const Case cases[] = {
        {"acoustic_short.onnx", "model `wav2vec2-base-960h` failed to run: 2998 frames for 960000 "
                                "samples; expected 2999 (stride 320)"},
        {"acoustic_31.onnx",
         "model `wav2vec2-base-960h` failed to run: unexpected logits shape [1, 2999, 31]"},
        // The right frame count, but no batch that holds them.
        {"acoustic_no_batch.onnx",
         "model `wav2vec2-base-960h` failed to run: unexpected logits shape [0, 2999, 32]"},
    };
    const std::vector<float> song = tone_speech(960'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Acoustic acoustic(c.file);
        if (!acoustic.ok) {
            return;
        }
        const auto emissions = acoustic.run(song);
        ASSERT_FALSE(emissions);
        EXPECT_EQ(emissions.error().kind, ml::MlError::Kind::Run);
        EXPECT_EQ(emissions.error().message(), c.want);
    }
}

TEST(ComputeWith, StopsBeforeTheFirstWindowWhenCancelled) {
    const Acoustic acoustic("acoustic.onnx");
    if (!acoustic.ok) {
        return;
    }
    Reports reports;
    const auto emissions = acoustic.run(tone_speech(16'000), &reports, true);
    ASSERT_FALSE(emissions);
    EXPECT_EQ(emissions.error().kind, ml::MlError::Kind::Cancelled);
    EXPECT_EQ(emissions.error().name, model_name);
    // The opening report still arrives, but no {1, 1} follows, since the only window never ran.
    EXPECT_EQ(reports, (Reports{{0, 1}}));
}

} // namespace
} // namespace tavelark::lyrics

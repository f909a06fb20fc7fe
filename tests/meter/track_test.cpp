#include "meter/track.hpp"

#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::meter {
namespace {

using tavelark::test::install_standin;
using tavelark::test::TempDir;

// 3000 mel frames (a minute) with a loud frame every 25 frames and a
// quieter one in between.
Mel hand_made_mel() {
    // The values lie frame after frame in one flat list, so band b of frame f is at f * mel_bands
    // + b.
    Mel mel{.values = std::vector<float>(3000 * chunks::mel_bands, 0.0F), .frames = 3000};
    for (std::uint64_t f = 0; f < mel.frames; ++f) {
        // Frames 0, 25, 50 and so on get 1.0, frames 12, 37, 62 and so on get 0.4, and the others
        // stay silent.
        const float level = f % 25 == 0 ? 1.0F : (f % 25 == 12 ? 0.4F : 0.0F);
        std::fill_n(mel.values.begin() + static_cast<std::ptrdiff_t>(f * chunks::mel_bands),
                    chunks::mel_bands, level);
    }
    return mel;
}

// A stand-in installed and loaded; a stand-in that does not load fails the
// test here, and the test then stops on `ok`.
struct Loaded {
    // Members are destroyed in reverse order, so the model goes before the runtime that loaded it,
    // and the folder with its file goes last.
    TempDir dir;
    ml::Runtime runtime;
    ml::Loaded model;
    bool ok = false;

    Loaded(const std::string& name, std::string_view file) {
        const ml::ModelSpec spec = install_standin(dir.path(), name, file);
        auto loaded = runtime.load(ml::ModelStore{dir.path() / "models"}, spec);
        if (!loaded) {
            // A constructor cannot use the fatal ASSERT macros, as they return from the function
            // they stand in. The failure is recorded here and `ok` stays false, so that the test
            // can stop by itself.
            ADD_FAILURE() << loaded.error().message();
            return;
        }
        model = std::move(*loaded);
        ok = true;
    }
};

TEST(Predict, CoversEveryFrameWithTheTrackersLogits) {
    Loaded tracker("beat-this", "tracker.onnx");
    if (!tracker.ok) {
        return;
    }
    const Mel mel = hand_made_mel();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const std::atomic<bool> never{false};
    const auto stitched = predict(
        tracker.runtime, tracker.model, mel,
        [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); }, never);
    ASSERT_TRUE(stitched) << stitched.error().message();
    // The 3000 frames take three chunks. One report comes before any work and one after each
    // chunk, so the last one reads as complete.
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                           {0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    ASSERT_EQ(stitched->beat.size(), mel.frames);
    for (std::uint64_t f = 0; f < mel.frames; ++f) {
        const float level = mel.values[f * chunks::mel_bands];
        // Each frame must have been written by some chunk. A gap at a seam between two chunks
        // would show here.
        ASSERT_TRUE(stitched->filled[f]) << f;
        ASSERT_NEAR(stitched->beat[f], 20.0F * (level - 0.3F), 1e-4F) << f;
        ASSERT_NEAR(stitched->downbeat[f], 20.0F * (level - 0.6F), 1e-4F) << f;
    }
}

TEST(Predict, StopsBeforeTheFirstChunkWhenCancelled) {
    Loaded tracker("beat-this", "tracker.onnx");
    if (!tracker.ok) {
        return;
    }
    const std::atomic<bool> cancel{true};
    const auto stitched = predict(
        tracker.runtime, tracker.model, hand_made_mel(), [](std::uint64_t, std::uint64_t) {},
        cancel);
    ASSERT_FALSE(stitched);
    // A cancel is an error and not a partly filled result, and it arrives as the kind that wraps
    // errors of the model library.
    EXPECT_EQ(stitched.error().kind, MeterError::Kind::Ml);
    EXPECT_EQ(stitched.error().message(), "download of `beat-this` cancelled");
}

TEST(Predict, NamesAMissingOrShortOutput) {
    struct Case {
        const char* file;
        MeterError::Kind kind;
        std::string want;
    };
    const std::vector<Case> cases{
        {"tracker_no_downbeat.onnx", MeterError::Kind::NoOutput,
         "`beat-this` returned no `downbeat` output"},
        {"tracker_short.onnx", MeterError::Kind::Shape,
         "`beat-this` returned `beat` with shape [1, 1499]; expected one logit per frame of the "
         "chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Loaded tracker("beat-this", c.file);
        if (!tracker.ok) {
            // The constructor has already recorded the failure, so the remaining cases can still
            // run.
            continue;
        }
        const std::atomic<bool> never{false};
        const auto stitched = predict(
            tracker.runtime, tracker.model, hand_made_mel(), [](std::uint64_t, std::uint64_t) {},
            never);
        ASSERT_FALSE(stitched);
        EXPECT_EQ(stitched.error().kind, c.kind);
        EXPECT_EQ(stitched.error().message(), c.want);
    }
}

TEST(MelSpectrogram, AveragesEachFramesSamplesAndChecksTheLayout) {
    // Frames are 441 samples long. The 1423 samples hold three whole frames, and the last 100
    // samples make none.
    std::vector<float> samples(441 * 3 + 100, 0.0F);
    std::fill_n(samples.begin() + 441, 441, -0.5F);
    Loaded front_end("beat-this-mel", "mel.onnx");
    if (!front_end.ok) {
        return;
    }
    const auto mel = mel_spectrogram(front_end.runtime, front_end.model, samples);
    ASSERT_TRUE(mel) << mel.error().message();
    EXPECT_EQ(mel->frames, 3U);
    ASSERT_EQ(mel->values.size(), 3 * chunks::mel_bands);
    EXPECT_EQ(mel->values[0], 0.0F);
    EXPECT_NEAR(mel->values[chunks::mel_bands + 5], 0.5F, 1e-6F);

    Loaded transposed("beat-this-mel", "mel_transposed.onnx");
    if (!transposed.ok) {
        return;
    }
    const auto refused = mel_spectrogram(transposed.runtime, transposed.model, samples);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "`beat-this-mel` returned `mel_spectrogram` with shape "
                                         "[1, 128, 3]; expected [1, frames, 128]");
}

} // namespace
} // namespace tavelark::meter

// The transcriber on the real Basic Pitch network (copied into a store made
// by the test; skipped where it is absent) and on stand-ins that answer
// wrongly under its interface.

#include "poly/transcribe.hpp"

#include "audio/decode.hpp"
#include "ml/registry.hpp"
#include "poly/frames.hpp"
#include "support/midi.hpp"
#include "support/shared_models.hpp"
#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <utility>
#include <vector>

namespace tavelark::poly {
namespace {

namespace fs = std::filesystem;

const std::atomic<bool> never{false};

void ignore(std::uint64_t, std::uint64_t) {}

// The sample count is cut to a whole number; 0 seconds gives audio with a rate but no samples.
audio::AudioData silence(double seconds, std::uint32_t rate) {
    audio::AudioData audio;
    audio.sample_rate = rate;
    audio.samples.assign(static_cast<std::size_t>(seconds * rate), 0.0F);
    return audio;
}

// A store in a folder of the test's own.
struct Store {
    // Must stay the first member, as `store` is built from its path. The store starts without a
    // model, which the test for a missing model relies on.
    test::TempDir dir;
    ml::ModelStore store{dir.path() / "models"};
    ml::Runtime runtime;

    // The real network under its registered record, or false when it is
    // not beside the project.
    bool install_real() {
        const auto file = test::basic_pitch_file();
        if (!file) {
            return false;
        }
        const ml::ModelSpec& spec = ml::production_registry().basic_pitch;
        fs::create_directories(store.model_path(spec).parent_path());
        fs::copy_file(*file, store.model_path(spec));
        return true;
    }
};

// End times are left out, so the scores below rest on start, pitch and amplitude, and a note held
// too long or too short goes unnoticed.
std::vector<test::HeardNote> heard(const Transcribed& t) {
    std::vector<test::HeardNote> out;
    for (const PolyNote& n : t.notes) {
        out.push_back({n.start_s, n.midi, n.amplitude});
    }
    return out;
}

// `notes` played by `program`, rendered at 44.1 kHz so that the transcriber
// resamples.
audio::AudioData played(const test::TempDir& dir, const std::string& name,
                        const std::vector<test::MidiNote>& notes, int program) {
    auto audio = audio::decode_file(test::render(dir.path(), name, notes, program, 44100));
    EXPECT_TRUE(audio) << audio.error().message();
    EXPECT_EQ(audio->sample_rate, 44100U);
    return audio ? std::move(*audio) : audio::AudioData{};
}

// Empty audio has to succeed just as silence does, with no notes and no error. The model's name
// and hash must be filled in even when nothing was heard.
TEST(Transcribe, HearsNothingInSilenceAndNamesTheModel) {
    Store s;
    if (!s.install_real()) {
        GTEST_SKIP() << test::basic_pitch_absent;
    }
    const ml::ModelSpec& spec = ml::production_registry().basic_pitch;
    struct Case {
        const char* name;
        audio::AudioData audio;
    };
    // At 22050 Hz a minute is 1323000 samples, which takes 37 windows, so this case also covers
    // joining many windows without a false note at the seams.
    const std::vector<Case> cases = {
        {"a minute of silence", silence(60.0, 44100)},
        {"no samples at all", silence(0.0, 44100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = transcribe(s.runtime, s.store, spec, c.audio, ignore, never);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(result->notes.empty()) << result->notes.size() << " notes";
        EXPECT_EQ(result->model, "basic-pitch");
        EXPECT_EQ(result->model_sha256, spec.sha256);
    }
}

TEST(Transcribe, HearsAPianoLineAndPianoChords) {
    Store s;
    if (!s.install_real()) {
        GTEST_SKIP() << test::basic_pitch_absent;
    }
    // The notes are rendered to audio by FluidSynth, so this test needs both the network and the
    // synthesizer, and skips if either is absent.
    if (!test::has_fluidsynth()) {
        GTEST_SKIP() << test::no_fluidsynth;
    }
    const ml::ModelSpec& spec = ml::production_registry().basic_pitch;
    test::TempDir dir;

    const auto line = test::melody_line();
    // Program 0 is the acoustic grand piano in General MIDI, counted from 0.
    const auto line_result =
        transcribe(s.runtime, s.store, spec, played(dir, "line", line, 0), ignore, never);
    ASSERT_TRUE(line_result) << line_result.error().message();
    const auto line_score = test::score(line, heard(*line_result));
    EXPECT_GE(line_score.f_measure(), 0.95)
        << line_score.matched << " of " << line.size() << " notes in " << line_score.heard;

    // Chords bring octave errors (extra notes, quieter than the ones played),
    // so precision is lower than recall.
    const auto chords = test::triads();
    const auto chord_result =
        transcribe(s.runtime, s.store, spec, played(dir, "triads", chords, 0), ignore, never);
    ASSERT_TRUE(chord_result) << chord_result.error().message();
    const auto chord_score = test::score(chords, heard(*chord_result));
    EXPECT_GE(chord_score.recall(), 0.95) << chord_score.matched << " of " << chords.size();
    // The F-measure is the harmonic mean of precision and recall. With every played note found,
    // 0.70 still allows a precision of about 0.54, or nearly as many extra notes as played ones.
    // The recall check above is therefore what guards against lost notes.
    EXPECT_GE(chord_score.f_measure(), 0.70) << chord_score.heard << " notes heard";
    // Only notes matched to a played one are held to this floor; the extra ones may be quieter.
    for (const float amplitude : chord_score.matched_amplitudes) {
        EXPECT_GE(amplitude, 0.35F);
    }
    // Notes are ordered by start time, and by pitch where the starts are exactly equal. Chords are
    // where this second key matters.
    EXPECT_TRUE(std::ranges::is_sorted(chord_result->notes, [](const auto& a, const auto& b) {
        return a.start_s < b.start_s || (a.start_s == b.start_s && a.midi < b.midi);
    }));
}

// Needs no real network, so it runs everywhere. The three models fail at different points: an
// output missing by name, an output one frame short (171 for 172), and an output of the wrong
// type, which the ML layer itself refuses and which therefore arrives as kind `Ml`.
TEST(Transcribe, ReportsAnswersThatAreNotTheNetworks) {
    struct Case {
        const char* file;
        PolyError::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"transcriber_no_onset.onnx", PolyError::Kind::NoOutput,
         "`basic-pitch` returned no `onset` output"},
        {"transcriber_short.onnx", PolyError::Kind::Shape,
         "`basic-pitch` returned `note` with shape [1, 171, 88]; expected [1, 172, 88]"},
        {"transcriber_int_output.onnx", PolyError::Kind::Ml,
         "model `basic-pitch` failed to run: output `StatefulPartitionedCall:3` is not a float "
         "tensor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Store s;
        const ml::ModelSpec spec = test::install_standin(s.dir.path(), "basic-pitch", c.file);
        const auto result =
            transcribe(s.runtime, s.store, spec, silence(1.0, 44100), ignore, never);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().message(), c.message);
    }

    // No model is put into this store, so the registered record points at a file that is not
    // there.
    Store empty;
    const auto missing =
        transcribe(empty.runtime, empty.store, ml::production_registry().basic_pitch,
                   silence(1.0, 44100), ignore, never);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "model `basic-pitch` is not installed");
}

TEST(Posteriors, ReportEachWindowAndStopWhenCancelled) {
    Store s;
    const ml::ModelSpec spec =
        test::install_standin(s.dir.path(), "basic-pitch", "transcriber_over_one.onnx");
    const auto model = s.runtime.load(s.store, spec);
    ASSERT_TRUE(model) << model.error().message();
    // 40000 + 3840 samples are 1.2 hops of 36164, hence two windows. They go straight to
    // `posteriors`, which is given no sample rate, so the count is not changed by resampling.
    const std::vector<float> samples(40000, 0.0F); // two windows
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const auto record = [&](std::uint64_t done, std::uint64_t total) {
        reports.emplace_back(done, total);
    };

    const auto heard = posteriors(s.runtime, *model, samples, record, never);
    ASSERT_TRUE(heard) << heard.error().message();
    // One report comes before the first window and one after each window, so two windows make
    // three reports.
    EXPECT_EQ(reports,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {1, 2}, {2, 2}}));
    // 3440000 / 22050 is 156 when rounded down: all 142 frames of the first window and 14 of the
    // second.
    EXPECT_EQ(heard->frames, 40000U * 86 / 22050);
    ASSERT_EQ(heard->note.size(), heard->frames * 88);
    ASSERT_EQ(heard->onset.size(), heard->frames * 88);
    // The stand-in's onset peak (its frame 20, MIDI 60) lands 15 frames
    // earlier in each window's share; its notes are 1.5 throughout.
    EXPECT_EQ(heard->onset[5 * 88 + 39], 0.9F);
    // Row 39 is MIDI 60, as row 0 is MIDI 21. The second window's share starts at frame 142, so
    // its peak is at 147, still inside the 156 frames kept.
    EXPECT_EQ(heard->onset[(142 + 5) * 88 + 39], 0.9F);
    EXPECT_EQ(std::ranges::count(heard->onset, 0.9F), 2);
    // Values above 1 must pass through as they are, without being clamped.
    EXPECT_TRUE(std::ranges::all_of(heard->note, [](float v) { return v == 1.5F; }));

    // `record` appends, so the first run's reports have to go before the second run is compared.
    reports.clear();
    const std::atomic<bool> cancelled{true};
    const auto stopped = posteriors(s.runtime, *model, samples, record, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, PolyError::Kind::Ml);
    EXPECT_EQ(stopped.error().message(), "download of `basic-pitch` cancelled");
    // The opening report is made even when the flag is already set, but no window is finished
    // after it. The folder job differs here: cancelled before its start, it reports nothing.
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}}));
}

} // namespace
} // namespace tavelark::poly

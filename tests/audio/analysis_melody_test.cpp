#include "audio/analysis/melody.hpp"
#include "audio/decode.hpp"
#include "support/midi.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

namespace tavelark::audio::analysis {
namespace {

constexpr std::uint32_t rate = 22050;
constexpr double frame_s = 512.0 / 22050.0;
constexpr double centre_s = 1024.0 / 22050.0;

/// A steady tone of `midi` with a few harmonics, `seconds` long, with short
/// fades so that it starts and stops without clicks.
std::vector<float> note(double midi, double seconds, float amplitude = 0.3F) {
    const double f0 = 440.0 * std::pow(2.0, (midi - 69.0) / 12.0);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double fade = std::min({1.0, t / 0.01, (seconds - t) / 0.01});
        double v = 0.0;
        for (int h = 1; h <= 4; ++h) {
            v += std::sin(2.0 * std::numbers::pi * f0 * h * t) / h;
        }
        out[i] = static_cast<float>(amplitude * fade * v);
    }
    return out;
}

TEST(ExtractMelody, ShortAndSilentInputGiveNoNotes) {
    struct Case {
        const char* name;
        std::vector<float> samples;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"shorter than one frame", test::synth::sine(440.0, 2047.0 / rate, rate)},
        {"silence", test::synth::silence(3.0, rate)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(extract_melody(c.samples, rate, MelodySettings{}).empty());
    }
}

TEST(ExtractMelody, AConstantSignalHoldsAtMostOneNote) {
    // A constant has no pitch, but saliences are scaled by the song's largest,
    // so the rounding noise of its transform counts like the quietest music:
    // the path holds one note near the register centre, or none.
    const auto notes = extract_melody(std::vector<float>(3 * rate, 0.4F), rate, MelodySettings{});
    EXPECT_LE(notes.size(), 1U);
}

TEST(ExtractMelody, ASteadySineIsOneNoteOfFullStrength) {
    std::vector<float> samples = test::synth::silence(0.5, rate);
    test::synth::mix_at(samples, test::synth::sine(440.0, 1.0, rate, 0.5F), rate, 0.5);
    test::synth::mix_at(samples, test::synth::silence(0.5, rate), rate, 1.5);
    const auto notes = extract_melody(samples, rate, MelodySettings{});
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0].midi, 69.0F);
    EXPECT_EQ(notes[0].strength, 1.0F);
    EXPECT_NEAR(notes[0].time_s, 0.5, 0.07);
    EXPECT_NEAR(notes[0].end_s, 1.5, 0.07);
    // Note edges lie on frame centres.
    const double frame = (notes[0].time_s - centre_s) / frame_s;
    EXPECT_NEAR(frame, std::round(frame), 1e-9);
}

TEST(ExtractMelody, KeepsItsResultOnTwoTones) {
    // Pinned from a run: the edges and strengths of a G4 and a C5 with a
    // rest between them.
    std::vector<float> samples = test::synth::silence(0.3, rate);
    test::synth::mix_at(samples, note(67.0, 0.6), rate, 0.3);
    test::synth::mix_at(samples, note(72.0, 0.4, 0.15F), rate, 1.2);
    test::synth::mix_at(samples, test::synth::silence(0.4, rate), rate, 1.6);
    const auto notes = extract_melody(samples, rate, MelodySettings{});
    ASSERT_EQ(notes.size(), 2U);
    const auto frame_of = [](double t) { return std::lround((t - centre_s) / frame_s); };
    EXPECT_EQ(frame_of(notes[0].time_s), 10L);
    EXPECT_EQ(frame_of(notes[0].end_s), 38L);
    EXPECT_EQ(notes[0].midi, 67.0F);
    EXPECT_EQ(notes[0].strength, 1.0F);
    EXPECT_EQ(frame_of(notes[1].time_s), 49L);
    EXPECT_EQ(frame_of(notes[1].end_s), 68L);
    EXPECT_EQ(notes[1].midi, 72.0F);
    EXPECT_EQ(notes[1].strength, 0.454234391F);
}

TEST(MelodySettings, DefaultsPassAndUnusableValuesAreRefused) {
    EXPECT_TRUE(MelodySettings{}.validate());
    using Kind = SettingsError::Kind;
    struct Case {
        const char* name;
        void (*change)(MelodySettings&);
        Kind kind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"frame of one sample", [](MelodySettings& s) { s.fft_size = 1; }, Kind::TooSmall,
         "`melody.fft_size` must be at least 2, got 1"},
        {"no hop", [](MelodySettings& s) { s.hop = 0; }, Kind::TooSmall,
         "`melody.hop` must be at least 1, got 0"},
        {"hop past the frame", [](MelodySettings& s) { s.hop = 4096; }, Kind::Exceeds,
         "`melody.hop` (4096) must not exceed `melody.fft_size` (2048)"},
        {"NaN shortest note",
         [](MelodySettings& s) { s.min_note_s = std::numeric_limits<double>::quiet_NaN(); },
         Kind::NotFinite, "`melody.min_note_s` must be a finite number, got nan"},
        {"negative gap", [](MelodySettings& s) { s.max_gap_s = -0.12; }, Kind::TooSmall,
         "`melody.max_gap_s` must be at least 0, got -0.12"},
        {"infinite short note",
         [](MelodySettings& s) { s.short_note_s = std::numeric_limits<double>::infinity(); },
         Kind::NotFinite, "`melody.short_note_s` must be a finite number, got inf"},
        {"negative neighbourhood", [](MelodySettings& s) { s.neighbour_s = -1.0; }, Kind::TooSmall,
         "`melody.neighbour_s` must be at least 0, got -1"},
        {"pitch below MIDI", [](MelodySettings& s) { s.min_midi = -1; }, Kind::TooSmall,
         "`melody.min_midi` must be at least 0, got -1"},
        {"pitch above MIDI", [](MelodySettings& s) { s.max_midi = 128; }, Kind::TooLarge,
         "`melody.max_midi` must be at most 127, got 128"},
        {"range upside down", [](MelodySettings& s) { s.min_midi = 89; }, Kind::Exceeds,
         "`melody.min_midi` (89) must not exceed `melody.max_midi` (88)"},
        {"negative jump cost", [](MelodySettings& s) { s.jump_cost = -0.035F; }, Kind::TooSmall,
         "`melody.jump_cost` must be at least 0, got -0.035"},
        {"negative voicing cost", [](MelodySettings& s) { s.voicing_cost = -0.09F; },
         Kind::TooSmall, "`melody.voicing_cost` must be at least 0, got -0.09"},
        {"NaN steadiness",
         [](MelodySettings& s) { s.min_steadiness = std::numeric_limits<float>::quiet_NaN(); },
         Kind::NotFinite, "`melody.min_steadiness` must be a finite number, got nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MelodySettings settings;
        c.change(settings);
        const auto checked = settings.validate();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, c.kind);
        EXPECT_EQ(checked.error().message(), c.message);
    }
}

TEST(ExtractMelody, MergesSemitoneStepsAndSplitsLargerOnes) {
    struct Case {
        const char* name;
        double second_midi;
        std::vector<float> want_midi;
    };
    // Two 0.5 s tones back to back: a semitone is one note whose pitch is the
    // median of its frames (the upper middle, here the second tone's);
    // two semitones are two notes.
    const std::vector<Case> cases = {
        {"semitone", 70.0, {70.0F}},
        {"whole tone", 71.0, {69.0F, 71.0F}},
        {"fifth", 76.0, {69.0F, 76.0F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples = test::synth::silence(0.3, rate);
        test::synth::mix_at(samples, note(69.0, 0.5), rate, 0.3);
        test::synth::mix_at(samples, note(c.second_midi, 0.52), rate, 0.8);
        test::synth::mix_at(samples, test::synth::silence(0.4, rate), rate, 1.3);
        const auto notes = extract_melody(samples, rate, MelodySettings{});
        ASSERT_EQ(notes.size(), c.want_midi.size());
        for (std::size_t k = 0; k < notes.size(); ++k) {
            EXPECT_EQ(notes[k].midi, c.want_midi[k]);
        }
        EXPECT_NEAR(notes.front().time_s, 0.3, 0.07);
        EXPECT_NEAR(notes.back().end_s, 1.32, 0.07);
    }
}

TEST(ExtractMelody, BridgesShortGapsAndEndsNotesAtLongOnes) {
    struct Case {
        const char* name;
        double gap_s;
        std::size_t want_notes;
    };
    // G = 0.12 s / 23.2 ms = 5 frames; the fades and the window blur a gap
    // by a few frames, so the cases keep clear of the edge.
    const std::vector<Case> cases = {
        {"short gap bridged", 0.04, 1},
        {"long gap splits", 0.4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples = test::synth::silence(0.3, rate);
        test::synth::mix_at(samples, note(64.0, 0.6), rate, 0.3);
        test::synth::mix_at(samples, note(64.0, 0.6), rate, 0.9 + c.gap_s);
        test::synth::mix_at(samples, test::synth::silence(0.4, rate), rate, 1.5 + c.gap_s);
        const auto notes = extract_melody(samples, rate, MelodySettings{});
        ASSERT_EQ(notes.size(), c.want_notes);
        EXPECT_EQ(notes.front().midi, 64.0F);
    }
}

TEST(ExtractMelody, DropsIsolatedShortNotesButKeepsThemNextToOthers) {
    // A 0.15 s note alone is dropped; 0.5 s after the start of a long note it
    // survives.
    std::vector<float> alone = test::synth::silence(0.5, rate);
    test::synth::mix_at(alone, note(67.0, 0.15), rate, 0.5);
    test::synth::mix_at(alone, test::synth::silence(1.0, rate), rate, 0.65);
    EXPECT_TRUE(extract_melody(alone, rate, MelodySettings{}).empty());

    std::vector<float> neighbour = test::synth::silence(0.5, rate);
    test::synth::mix_at(neighbour, note(60.0, 0.3), rate, 0.5);
    test::synth::mix_at(neighbour, note(67.0, 0.15), rate, 1.0);
    test::synth::mix_at(neighbour, test::synth::silence(1.0, rate), rate, 1.15);
    const auto notes = extract_melody(neighbour, rate, MelodySettings{});
    ASSERT_EQ(notes.size(), 2U);
    EXPECT_EQ(notes[1].midi, 67.0F);
    EXPECT_LT(notes[1].end_s - notes[1].time_s, 0.22);
}

TEST(ExtractMelody, NaNSamplesDoNotBreakTheAnalysis) {
    std::vector<float> samples = note(69.0, 2.0);
    samples[5000] = std::numeric_limits<float>::quiet_NaN();
    const auto notes = extract_melody(samples, rate, MelodySettings{});
    for (const core::MelodyNote& n : notes) {
        EXPECT_LT(n.time_s, n.end_s);
    }
}

// --- A monophonic line played by General MIDI instruments -----------------

using test::MidiNote;

/// `line` played by General MIDI `program`, rendered dry at 22050 Hz.
AudioData render(const test::TempDir& dir, const std::string& name,
                 const std::vector<MidiNote>& line, int program) {
    auto audio = decode_file(test::render(dir.path(), name, line, program, rate));
    EXPECT_TRUE(audio) << audio.error().message();
    EXPECT_EQ(audio->sample_rate, rate);
    return audio ? std::move(*audio) : AudioData{};
}

TEST(ExtractMelody, FindsASustainedInstrumentLineNoteByNote) {
    if (!test::has_fluidsynth()) {
        GTEST_SKIP() << test::no_fluidsynth;
    }
    struct Case {
        const char* name;
        int program;
    };
    // Sustained timbres whose fundamental leads their spectrum. Not here: the
    // drawbar organs, whose 16-foot stop puts the strongest partial an
    // octave below the key, and the flute, whose breathy attack lets four of
    // the notes that follow a short gap reach the voicing threshold 72 to
    // 87 ms late (the pitches are right).
    const std::vector<Case> cases = {{"reed organ", 20}, {"clarinet", 71}, {"oboe", 68}};
    const std::vector<MidiNote> line = test::melody_line();
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto notes = extract_melody(render(dir, c.name, line, c.program), MelodySettings{});

        std::size_t found = 0;
        for (const MidiNote& want : line) {
            const bool hit = std::ranges::any_of(notes, [&](const core::MelodyNote& n) {
                return n.midi == static_cast<float>(want.midi) &&
                       std::abs(n.time_s - want.start_s) <= 0.07;
            });
            found += hit ? 1 : 0;
        }
        EXPECT_GE(static_cast<double>(found), 0.9 * static_cast<double>(line.size()))
            << found << " of " << line.size() << " notes found";
    }
}

TEST(ExtractMelody, MergesASemitoneStepOfAnInstrumentOnPurpose) {
    if (!test::has_fluidsynth()) {
        GTEST_SKIP() << test::no_fluidsynth;
    }
    // Clarinet, legato: 62 then 63 (a semitone) then 67. The semitone joins
    // the first note, which reads as one of the two pitches; the step of four
    // semitones starts a new note.
    const std::vector<MidiNote> line = {{62, 0.5, 1.1}, {63, 1.1, 1.7}, {67, 1.7, 2.4}};
    test::TempDir dir;
    const auto notes = extract_melody(render(dir, "semitone", line, 71), MelodySettings{});
    ASSERT_EQ(notes.size(), 2U);
    EXPECT_TRUE(notes[0].midi == 62.0F || notes[0].midi == 63.0F) << notes[0].midi;
    EXPECT_NEAR(notes[0].time_s, 0.5, 0.07);
    EXPECT_NEAR(notes[0].end_s, 1.7, 0.07);
    EXPECT_EQ(notes[1].midi, 67.0F);
    EXPECT_NEAR(notes[1].time_s, 1.7, 0.07);
}

} // namespace
} // namespace tavelark::audio::analysis

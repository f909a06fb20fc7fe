#pragma once

// General MIDI fixtures: MIDI files made by the tests and rendered dry by
// fluidsynth with the FluidR3 General MIDI soundfont.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::test {

struct MidiNote {
    int midi = 60;
    double start_s = 0.0;
    double end_s = 0.0;
};

/// Why the tests that render General MIDI are skipped.
inline constexpr std::string_view no_fluidsynth =
    "fluidsynth with the FluidR3 General MIDI soundfont is not installed";

/// A one-track MIDI file at 120 BPM and 480 ticks per beat (960 ticks per
/// second) playing `notes` (at velocity 100) with `program`.
[[nodiscard]] std::string midi_file(const std::vector<MidiNote>& notes, int program);

/// Whether fluidsynth runs and the FluidR3 soundfont is installed.
[[nodiscard]] bool has_fluidsynth();

/// `notes` played by General MIDI `program`, rendered dry (no reverb, no
/// chorus, gain 0.6) at `rate_hz` to "{name}.wav" in `dir`, whose path it
/// returns; fails the test when fluidsynth does.
std::filesystem::path render(const std::filesystem::path& dir, const std::string& name,
                             const std::vector<MidiNote>& notes, int program,
                             std::uint32_t rate_hz);

/// A line of 24 notes: MIDI 55–77, steps of two semitones or more, no pitch
/// twice in a row, notes of 0.25 s or more, gaps under 0.05 s or over
/// 0.25 s, from 0.5 s on.
[[nodiscard]] std::vector<MidiNote> melody_line();

/// Sixteen root-position triads of C major's degrees I to VI (major or
/// minor as the key has them) over roots from MIDI 48 to 69, struck one
/// second apart from 1 s on and held 0.8 s.
[[nodiscard]] std::vector<MidiNote> triads();

/// A note a transcriber heard.
struct HeardNote {
    double start_s = 0.0;
    int midi = 0;
    float amplitude = 0.0F;
};

/// How well a transcription matches the notes played: each played note is
/// paired with at most one heard note of its pitch whose start lies within
/// `tolerance_s`, the closest one not paired yet.
struct NoteScore {
    std::size_t played = 0;
    std::size_t heard = 0;
    std::size_t matched = 0;
    /// The amplitudes of the heard notes that were paired.
    std::vector<float> matched_amplitudes;

    [[nodiscard]] double recall() const;
    [[nodiscard]] double precision() const;
    /// The harmonic mean of recall and precision; 0 when nothing matched.
    [[nodiscard]] double f_measure() const;
};

[[nodiscard]] NoteScore score(const std::vector<MidiNote>& played,
                              const std::vector<HeardNote>& heard, double tolerance_s = 0.05);

} // namespace tavelark::test

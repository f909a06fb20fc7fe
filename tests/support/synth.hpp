#pragma once

#include <cstdint>
#include <vector>

namespace tavelark::test::synth {

/// Fixture signals for the analysis tests, all mono and deterministic.

/// `seconds` of silence at `rate` Hz.
[[nodiscard]] std::vector<float> silence(double seconds, std::uint32_t rate);

/// A sine of `hz` at `amplitude` for `seconds`.
[[nodiscard]] std::vector<float> sine(double hz, double seconds, std::uint32_t rate,
                                      float amplitude = 0.5F);

/// Adds one click at `time_s`: a 4 ms burst of noise with a low thump under
/// it, loud in every band of the flux analysis.
void add_click(std::vector<float>& samples, std::uint32_t rate, double time_s,
               float amplitude = 0.8F);

/// A click every beat of `bpm` from `first_s` to the end of `seconds`.
[[nodiscard]] std::vector<float> click_track(double bpm, double seconds, std::uint32_t rate,
                                             double first_s = 0.0);

/// A two-beat rock pattern repeated for `seconds`: kick on beats 1 and 3,
/// snare on 2 and 4, closed hi-hat on every eighth note. Beat k starts at
/// k × 60 / bpm seconds.
[[nodiscard]] std::vector<float> drum_loop(double bpm, double seconds, std::uint32_t rate);

/// Mixes `part` into `into` starting at `at_s` (growing `into` when needed).
void mix_at(std::vector<float>& into, const std::vector<float>& part, std::uint32_t rate,
            double at_s);

/// Adds one bar of `bpm` in four at `at_s`: a chord (root, third, fifth and
/// octave of MIDI note `root`, with a second harmonic each) over clicks on
/// every beat, louder on beats 1 and 3.
void add_chord_bar(std::vector<float>& song, std::uint32_t rate, double bpm, double at_s, int root,
                   bool minor);

/// A song made as A (10 bars) B (6 bars) A, then two bars of tail, at
/// 120 BPM (56 s): the second A starts 64 beats after the first.
[[nodiscard]] std::vector<float> aba_song(std::uint32_t rate);

} // namespace tavelark::test::synth

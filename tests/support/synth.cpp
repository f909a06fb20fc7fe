/*
 * Builds test audio by adding tones, noise bursts, clicks and chords into buffers of float
 * samples. Callers work in seconds, and index_of turns a start time into a sample position.
 * add_tone and add_noise drop whatever falls past the end of the buffer, while mix_at makes the
 * buffer grow. Noise comes from generators with fixed seeds, so a repeated call gives the same
 * signal. Sums are not clipped, so parts that overlap can go beyond 1.0.
 */
#include "support/synth.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <utility>

namespace tavelark::test::synth {

namespace {

// Rounds to the nearest sample, so that a time a hair below a whole sample through floating-point
// error does not land one sample early. The time must not be negative, since the cast would wrap
// it to a huge index.
std::size_t index_of(double time_s, std::uint32_t rate) {
    return static_cast<std::size_t>(std::llround(time_s * rate));
}

/// Adds a decaying sine whose pitch glides from `from_hz` to `to_hz`. It
/// lasts twelve decay times, so that it fades out without a cut that the
/// flux would see as an attack.
void add_tone(std::vector<float>& out, std::uint32_t rate, double at_s, double from_hz,
              double to_hz, double decay_s, float amplitude) {
    const std::size_t start = index_of(at_s, rate);
    // After twelve decay times the envelope is down to e^-12, about 0.000006 of the amplitude.
    const auto length = static_cast<std::size_t>(12.0 * decay_s * rate);
    double phase = 0.0;
    for (std::size_t i = 0; i < length && start + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double hz = to_hz + (from_hz - to_hz) * std::exp(-t / 0.03);
        // The phase is summed step by step because the pitch changes: sin(2π × hz × t) with a
        // moving hz would not sound at hz. The glide has a time constant of 30 ms, so from 150 to
        // 50 Hz it stands near 87 Hz after 0.03 s.
        phase += 2.0 * std::numbers::pi * hz / rate;
        out[start + i] += static_cast<float>(amplitude * std::exp(-t / decay_s) * std::sin(phase));
    }
}

/// Adds decaying noise, twelve decay times long; `bright` differentiates it,
/// which removes the lows.
void add_noise(std::vector<float>& out, std::uint32_t rate, double at_s, double decay_s,
               float amplitude, bool bright, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
    const std::size_t start = index_of(at_s, rate);
    const auto length = static_cast<std::size_t>(12.0 * decay_s * rate);
    float previous = 0.0F;
    for (std::size_t i = 0; i < length && start + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const float white = uniform(gen);
        // The difference of two values within -1..1 can reach 2, and the half brings it back into
        // that range.
        const float value = bright ? 0.5F * (white - previous) : white;
        previous = white;
        out[start + i] += static_cast<float>(amplitude * std::exp(-t / decay_s)) * value;
    }
}

} // namespace

std::vector<float> silence(double seconds, std::uint32_t rate) {
    return std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.0F);
}

std::vector<float> sine(double hz, double seconds, std::uint32_t rate, float amplitude) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                         static_cast<double>(i) / rate));
    }
    return out;
}

// The sample position seeds the noise, so clicks at different places differ but each is
// repeatable. The noise lasts 12 × 4 = 48 ms and the thump 360 ms.
void add_click(std::vector<float>& samples, std::uint32_t rate, double time_s, float amplitude) {
    add_noise(samples, rate, time_s, 0.004, amplitude, false,
              static_cast<std::uint32_t>(index_of(time_s, rate)));
    add_tone(samples, rate, time_s, 80.0, 80.0, 0.03, 0.5F * amplitude);
}

std::vector<float> click_track(double bpm, double seconds, std::uint32_t rate, double first_s) {
    std::vector<float> out = silence(seconds, rate);
    const double period = 60.0 / bpm;
    for (int k = 0;; ++k) {
        // Computed from k instead of adding the period each time, so that rounding errors do not
        // pile up. The loop ends only when t reaches `seconds`, so bpm must be positive.
        const double t = first_s + k * period;
        if (t >= seconds) {
            break;
        }
        add_click(out, rate, t);
    }
    return out;
}

std::vector<float> drum_loop(double bpm, double seconds, std::uint32_t rate) {
    std::vector<float> out = silence(seconds, rate);
    const double beat = 60.0 / bpm;
    for (int k = 0;; ++k) {
        const double t = k * beat;
        if (t >= seconds) {
            break;
        }
        if (k % 2 == 0) {
            add_tone(out, rate, t, 150.0, 50.0, 0.12, 0.9F);
        } else {
            add_noise(out, rate, t, 0.08, 0.5F, false, static_cast<std::uint32_t>(k));
            add_tone(out, rate, t, 220.0, 180.0, 0.06, 0.3F);
        }
        for (int half = 0; half < 2; ++half) {
            // Each hit gets its own seed: beat 3 uses 1006 and 1007, while its snare uses 3. The
            // off-beat hit of the last beat may start past the end, where add_noise adds nothing.
            add_noise(out, rate, t + half * beat / 2.0, 0.02, 0.25F, true,
                      static_cast<std::uint32_t>(1000 + 2 * k + half));
        }
    }
    return out;
}

// A gap between the old end and the start is filled with silence. `part` must not be the same
// vector as `into`, since growing one would change the other during the loop.
void mix_at(std::vector<float>& into, const std::vector<float>& part, std::uint32_t rate,
            double at_s) {
    const std::size_t start = index_of(at_s, rate);
    if (into.size() < start + part.size()) {
        into.resize(start + part.size(), 0.0F);
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
        into[start + i] += part[i];
    }
}

void add_chord_bar(std::vector<float>& song, std::uint32_t rate, double bpm, double at_s, int root,
                   bool minor) {
    const double beat = 60.0 / bpm;
    std::vector<float> chord(static_cast<std::size_t>(4 * beat * rate), 0.0F);
    for (const int interval : {0, minor ? 3 : 4, 7, 12}) {
        // MIDI note 69 is 440 Hz and twelve steps double the frequency: root 57 gives 220 Hz, and
        // its minor third, note 60, about 261.6 Hz.
        const double f0 = 440.0 * std::pow(2.0, (root + interval - 69) / 12.0);
        for (std::size_t i = 0; i < chord.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            // Ramps of 10 ms at both ends keep the chord from adding a sharp edge of its own at
            // the bar lines.
            const double fade = std::min({1.0, t / 0.01, (4 * beat - t) / 0.01});
            chord[i] += static_cast<float>(0.06 * fade *
                                           (std::sin(2 * std::numbers::pi * f0 * t) +
                                            0.3 * std::sin(4 * std::numbers::pi * f0 * t)));
        }
    }
    // The chord goes in first because mix_at makes the song long enough for the bar; add_click
    // never grows it, so clicks added earlier would be lost.
    mix_at(song, chord, rate, at_s);
    for (int b = 0; b < 4; ++b) {
        add_click(song, rate, at_s + b * beat, b % 2 == 0 ? 0.7F : 0.4F);
    }
}

std::vector<float> aba_song(std::uint32_t rate) {
    constexpr double bpm = 120.0;
    const std::vector<std::pair<int, bool>> a_bars = {
        {57, true}, {53, false}, {48, false}, {55, false}, {50, true},
        {52, true}, {45, true},  {53, false}, {55, false}, {52, false}};
    // No root here shares a pitch class with a root of A (10, 3, 8, 1, 6, 11 against 9, 5, 0, 7,
    // 2, 4), so no bar of B repeats a chord of A.
    const std::vector<std::pair<int, bool>> b_bars = {{58, false}, {51, false}, {56, false},
                                                      {49, false}, {54, true},  {59, true}};
    std::vector<float> song;
    double at = 0.0;
    const auto play = [&](const std::vector<std::pair<int, bool>>& bars) {
        for (const auto& [root, minor] : bars) {
            add_chord_bar(song, rate, bpm, at, root, minor);
            // One bar lasts 4 × 60 / 120 = 2 s. This step must change together with bpm, or bars
            // would overlap or leave gaps.
            at += 2.0;
        }
    };
    play(a_bars);
    play(b_bars);
    play(a_bars);
    play({{47, true}, {47, true}});
    return song;
}

} // namespace tavelark::test::synth

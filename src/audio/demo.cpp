/*
 * Synthesises two fixed songs sample by sample from drum and note formulas, with no input and no
 * outside randomness. Each render function sizes one Song buffer, walks the bars and calls a voice
 * wherever the arrangement wants one. The voices differ only in the lambda they hand to the shared
 * mixing loop, which adds into the buffer, so overlapping sounds sum freely above 1. The last step
 * must be finishing the buffer, which bends those sums back into range and gives the samples away.
 * Drum noise is seeded from the start sample, so a hit depends only on where it falls.
 */
#include "audio/demo.hpp"

#include "core/numeric.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tavelark::audio {
namespace {

constexpr double rate = demo_sample_rate;
constexpr double two_pi = 2.0 * std::numbers::pi;

// Drum noise: a 64-bit xorshift, one step per output sample, its top 24 bits
// mapped to [-1, 1). The drums use the difference of successive values, a
// cheap high-passed noise.
class DrumNoise {
public:
    // The seed must not be 0, since a xorshift at 0 stays there; the voices XOR in a constant far
    // larger than these songs' start indices.
    explicit DrumNoise(std::uint64_t seed) : state_(seed) {}

    float next_difference() {
        state_ ^= state_ << 13U;
        state_ ^= state_ >> 7U;
        state_ ^= state_ << 17U;
        // 24 bits fit a float exactly: 0 gives -1, 8388608 gives 0.
        const float value = static_cast<float>(state_ >> 40U) / 8388608.0F - 1.0F;
        const float diff = value - previous_;
        previous_ = value;
        return diff;
    }

private:
    std::uint64_t state_;
    float previous_ = 0.0F;
};

double frac(double x) {
    return x - std::trunc(x);
}

// A song buffer that voices add into from a start time, never past its end.
class Song {
public:
    explicit Song(std::size_t length) : samples_(length, 0.0F) {}

    // Calls `voice` once per sample in ascending order, which the running phase and noise state in
    // the drum lambdas depend on. Time counts from the first sample written, not from the exact
    // `start_s`.
    template <class Voice> void add(double start_s, std::size_t count, Voice&& voice) {
        const auto s = core::saturating_cast<std::size_t>(std::floor(start_s * rate));
        for (std::size_t i = 0; i < count && s + i < samples_.size(); ++i) {
            samples_[s + i] += voice(static_cast<double>(i) / rate);
        }
    }

    static std::uint64_t start_index(double start_s) {
        return core::saturating_cast<std::uint64_t>(std::floor(start_s * rate));
    }

    void kick(double start_s) {
        double phase = 0.0;
        add(start_s, 5292, [&](double t) {
            // The pitch falls from 130 Hz towards 40 Hz, so the phase is accumulated step by step;
            // multiplying the current frequency by `t` would bend the sweep.
            phase += two_pi * (40.0 + 90.0 * std::exp(-t / 0.02)) / rate;
            return static_cast<float>(std::sin(phase) * std::exp(-t / 0.05) * 0.9);
        });
    }

    void snare(double start_s) {
        DrumNoise noise(start_index(start_s) ^ 0x2545F4914F6CDD1DULL);
        add(start_s, 4410, [&](double t) {
            const float tone = static_cast<float>(0.3 * std::sin(two_pi * 180.0 * t));
            const float env = static_cast<float>(std::exp(-t / 0.035));
            return (tone + 0.5F * noise.next_difference()) * env * 0.7F;
        });
    }

    void hat(double start_s) {
        // The rotation and a different constant keep a hat from repeating the noise of a snare
        // that starts on the same sample.
        DrumNoise noise(std::rotl(start_index(start_s), 17) ^ 0x9E3779B97F4A7C15ULL);
        add(start_s, 1323, [&](double t) {
            const float env = static_cast<float>(std::exp(-t / 0.008));
            return noise.next_difference() * env * 0.25F;
        });
    }

    // A square wave `semitones` above 55 Hz.
    void square(double start_s, double semitones, double tau_s, std::size_t count) {
        const double f = 55.0 * std::exp2(semitones / 12.0);
        add(start_s, count, [&](double t) {
            // The second factor starts at 0 and rises within milliseconds, so the note enters
            // without a click before the decay takes over.
            const auto env =
                static_cast<float>(std::exp(-t / tau_s) * (1.0 - std::exp(-t / 0.004)));
            return (frac(f * t) < 0.5 ? env : -env) * 0.28F;
        });
    }

    // A narrow pulse `semitones` above 110 Hz with a slight vibrato.
    void pulse(double start_s, double semitones, double tau_s, std::size_t count) {
        const double f = 110.0 * std::exp2(semitones / 12.0);
        add(start_s, count, [&](double t) {
            const auto env =
                static_cast<float>(std::exp(-t / tau_s) * (1.0 - std::exp(-t / 0.002)));
            // The sine scales the whole phase, not the frequency, so the pitch swing widens as a
            // note goes on.
            const double cycle = f * t * (1.0 + 0.004 * std::sin(two_pi * 5.5 * t));
            return (frac(cycle) < 0.25 ? env : -env) * 0.16F;
        });
    }

    // Consumes the song, as the buffer is moved out. tanh keeps any sum within [-1, 1]: a mixed
    // value of 1 becomes about 0.60.
    AudioData finish() && {
        for (float& x : samples_) {
            x = std::tanh(0.7F * x);
        }
        AudioData audio;
        audio.samples = std::move(samples_);
        audio.sample_rate = demo_sample_rate;
        return audio;
    }

private:
    std::vector<float> samples_;
};

// Each song runs 2 s past its last bar so that the last notes can decay.
std::size_t song_length(double bars, double bar_s) {
    // For 26 bars at 92 BPM this is 3 079 330.4 samples, cut to 3 079 330.
    return core::saturating_cast<std::size_t>(std::floor((bars * bar_s + 2.0) * rate));
}

bool in(int k, int first, int last) {
    return k >= first && k <= last;
}

} // namespace

AudioData render_demo_song() {
    constexpr int bars = 34;
    constexpr double bar_s = 1.875; // 128 BPM
    constexpr double beat_s = bar_s / 4.0;
    constexpr double sixteenth_s = bar_s / 16.0;
    constexpr double offbeat_s = 0.234375;
    constexpr std::array<int, 4> roots{0, -4, 3, -2};
    constexpr std::array<int, 9> arp_sixteenths{0, 2, 4, 6, 7, 9, 11, 12, 14};
    constexpr std::array<int, 9> arp_semitones{12, 15, 17, 15, 12, 10, 12, 15, 19};

    Song song(song_length(bars, bar_s));
    for (int k = 0; k < bars; ++k) {
        const double bar_start = k * bar_s;
        const int r = roots[static_cast<std::size_t>(k % 4)];
        // Drums rest in bars 0, 1 and 16 to 19, counted from 0.
        if (in(k, 2, 15) || in(k, 20, 33)) {
            for (int j = 0; j < 4; ++j) {
                const double beat = bar_start + j * beat_s;
                song.kick(beat);
                if (j == 1 || j == 3) {
                    song.snare(beat);
                }
                song.hat(beat);
                song.hat(beat + offbeat_s);
            }
        }
        for (int j = 0; j < 4; ++j) {
            const double beat = bar_start + j * beat_s;
            song.square(beat, r, 0.1265625, 9302);
            // 9302 samples last about 0.211 s, less than the 0.234 s to the next bass note, so
            // these never overlap. The bar's last one sits a fifth higher.
            song.square(beat + offbeat_s, j == 3 ? r + 7 : r, 0.1265625, 9302);
        }
        if (k >= 4) {
            for (std::size_t a = 0; a < arp_sixteenths.size(); ++a) {
                // The same `r` sounds an octave above the bass because pulses count from 110 Hz:
                // in bar 4 the first note is 12 semitones up, 220 Hz.
                song.pulse(bar_start + arp_sixteenths[a] * sixteenth_s, r + arp_semitones[a],
                           0.14765625, 9302);
            }
        }
    }
    return std::move(song).finish();
}

AudioData render_groove_song() {
    constexpr int bars = 26;
    constexpr double beat_s = 60.0 / 92.0;
    constexpr double bar_s = beat_s * 4.0;
    constexpr double sixteenth_s = 15.0 / 92.0;
    constexpr std::array<int, 4> roots{5, 1, -4, 3};
    struct RiffNote {
        double sixteenth;
        int semitones;
        double sixteenths_long;
    };
    constexpr std::array<RiffNote, 6> riff{{
        {0, 0, 2.5},
        {3, 0, 0.8},
        {4, 7, 3.0},
        {8, 0, 2.5},
        {11, 12, 0.8},
        {12, 7, 3.0},
    }};

    Song song(song_length(bars, bar_s));
    for (int k = 0; k < bars; ++k) {
        const double bar_start = k * bar_s;
        const int r = roots[static_cast<std::size_t>(k % 4)];
        if (in(k, 2, 9) || in(k, 14, 25)) {
            song.kick(bar_start);
            song.kick(bar_start + 2.5 * beat_s);
            song.snare(bar_start + 2.0 * beat_s);
            for (const double b : {0.0, 1.0, 2.0, 3.0, 3.75}) {
                song.hat(bar_start + b * beat_s);
            }
        }
        if (in(k, 0, 9) || in(k, 14, 21)) {
            for (const auto& note : riff) {
                // Sounding for 0.9 of the written length leaves a gap before the next note: 2.5
                // sixteenths become 2.25, about 0.367 s.
                const double length_s = note.sixteenths_long * sixteenth_s * 0.9;
                song.square(bar_start + note.sixteenth * sixteenth_s, r + note.semitones,
                            0.6 * length_s,
                            core::saturating_cast<std::size_t>(std::floor(length_s * rate)));
            }
        }
        if (in(k, 2, 9) || in(k, 14, 21)) {
            // The three notes last 1.5, 1 and 0.75 beats, so the last ends at the bar line.
            song.pulse(bar_start, r + 12, 0.6847826086956521, 43141);
            song.pulse(bar_start + 2.0 * beat_s, r + 15, 0.45652173913043476, 28760);
            song.pulse(bar_start + 3.25 * beat_s, r + 10, 0.34239130434782605, 21570);
        }
        if (in(k, 10, 13) || in(k, 22, 25)) {
            // Held notes replace the riff here, filling 0.9 of the bar in the bass and 0.95 in the
            // two pulses, which lie a fifth apart.
            song.square(bar_start, r, 1.4086956521739131, 103539);
            song.pulse(bar_start, r + 12, 1.734782608695652, 109291);
            song.pulse(bar_start, r + 19, 1.734782608695652, 109291);
        }
    }
    return std::move(song).finish();
}

} // namespace tavelark::audio

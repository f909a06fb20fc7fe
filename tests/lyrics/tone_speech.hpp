#pragma once

// Songs in tone-coded speech for the stand-in acoustic model: every letter
// is the tone the stand-in hears as that letter's class, a separator tone
// lies between words, silence between lines, so the word starts are known.

#include "audio/wav.hpp"
#include "lyrics/transcript.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace tavelark::lyrics::test {

/// One line as sung: its first letter starts at `start_s`.
struct SungLine {
    double start_s = 0.0;
    std::string text;
};

/// A song made by `tone_song` and the true start of every word, in order.
struct ToneSong {
    std::vector<float> samples;
    std::uint32_t rate = 16000;
    std::vector<double> word_starts;
};

/// Seconds a letter sounds: three frames of the model.
inline constexpr double letter_s = 0.06;
/// Seconds the separator tone sounds between two words.
inline constexpr double separator_s = 0.04;
/// Seconds of silence between two equal letters, one frame.
inline constexpr double repeat_gap_s = 0.02;

/// The stand-in's tone of class `cls` (4 to 31).
inline double class_hz(std::uint8_t cls) {
    return 250.0 * static_cast<double>(cls - 3);
}

inline void add_tone(std::vector<float>& samples, std::uint32_t rate, double from_s, double to_s,
                     std::uint8_t cls) {
    const auto first = static_cast<std::size_t>(std::lround(from_s * rate));
    const auto last = static_cast<std::size_t>(std::lround(to_s * rate));
    for (std::size_t i = first; i < last && i < samples.size(); ++i) {
        const double t = static_cast<double>(i - first) / rate;
        samples[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * class_hz(cls) * t));
    }
}

/// `seconds` of song in which each line is sung from its start: each
/// letter a tone of `letter_s`, equal neighbouring letters `repeat_gap_s`
/// apart, the separator tone between words; silence elsewhere.
inline ToneSong tone_song(const std::vector<SungLine>& lines, double seconds,
                          std::uint32_t rate = 16000) {
    ToneSong song;
    song.rate = rate;
    song.samples.assign(static_cast<std::size_t>(std::lround(seconds * rate)), 0.0F);
    for (const SungLine& line : lines) {
        const Transcript parsed = Transcript::parse(line.text);
        double t = line.start_s;
        bool first = true;
        for (const Word& word : parsed.lines().front().words) {
            if (!first) {
                add_tone(song.samples, rate, t, t + separator_s, separator_token);
                t += separator_s;
            }
            first = false;
            song.word_starts.push_back(t);
            for (std::size_t k = 0; k < word.tokens.size(); ++k) {
                if (k > 0 && word.tokens[k] == word.tokens[k - 1]) {
                    t += repeat_gap_s;
                }
                add_tone(song.samples, rate, t, t + letter_s, word.tokens[k]);
                t += letter_s;
            }
        }
    }
    return song;
}

/// Writes `samples` as a 16-bit WAV file.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& samples,
                      std::uint32_t rate) {
    const auto bytes = audio::wav_bytes16(samples, 1, rate);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

} // namespace tavelark::lyrics::test
